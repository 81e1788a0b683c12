/*
 * Installs a PAM service file for the life of an object, and changes accounts by running the
 * system's own tools. Both account functions repeat a whole run until it exits with 0, up to 50
 * times.
 */
#include "testsupport/pam_accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "testsupport/files.h"
#include "testsupport/subprocess.h"

namespace torq {
namespace test {

namespace {

// Together with the pid this keeps file names apart, both between objects of one process and
// between test processes running at once.
std::atomic<int> service_serial{0};

}  // namespace

TestPamService::TestPamService(const std::string& source)
    : name_("torq-webapi-test-" + std::to_string(getpid()) + "-" + std::to_string(service_serial++)),
      path_("/etc/pam.d/" + name_) {
  const std::string text = ReadFile(source);
  // An empty text counts as failure; chmod sets the mode outright, whatever the umask left.
  ok_ = !text.empty() && WriteFile(path_, text) && chmod(path_.c_str(), 0644) == 0;
}

TestPamService::~TestPamService() { unlink(path_.c_str()); }

namespace {

// chpasswd reads "user:password" on its standard input, never its command
// line.
bool RunChpasswd(const std::string& user, const std::string& password) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  SpawnOptions options;
  options.Dup(read_end.get(), 0);
  ChildProcess tool;
  if (!Spawn({"/usr/sbin/chpasswd"}, options, &tool).ok()) return false;
  read_end.Reset();
  const bool sent = WriteAll(write_end.get(), user + ":" + password + "\n").ok();
  // chpasswd reads to end of file, so this end must close before the wait, or each side would wait
  // for the other.
  write_end.Reset();
  int status = 0;
  return tool.Wait(&status).ok() && sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool SetPassword(const std::string& user, const std::string& password) {
  // The cause of a failure is not told apart: a user that does not exist also costs 50 pauses of
  // 100 ms, about 5 seconds, before false.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (RunChpasswd(user, password)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool RunAccountTool(const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (RunProgram(argv).exit_code == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace test
}  // namespace torq
