#include "wfm/test_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace wfm_test {
namespace {

std::atomic<int> next_user{0};

// Runs a user administration tool with a fixed argument vector; its exit
// status, or -1 when it could not run.
int RunOnce(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tools fail with 1 or 10 when another test holds the account files'
// lock; those attempts are repeated for a while.
bool Run(const std::vector<std::string>& args, bool quiet = false) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int rc = RunOnce(args, quiet);
    if (rc == 0) return true;
    if (rc != 1 && rc != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Remove(const std::string& user, const std::string& group) {
  Run({"/usr/sbin/userdel", user}, true);
  // userdel takes the user's own group along; these are for a partial set-up.
  Run({"/usr/sbin/groupdel", user}, true);
  Run({"/usr/sbin/groupdel", group}, true);
}

}  // namespace

TestUser::TestUser(const std::string& prefix) {
  const std::string unique = std::to_string(getpid()) + "_" + std::to_string(next_user++);
  name_ = prefix + unique;
  group_ = prefix + "g" + unique;
  // A name that carries our pid can only be left over from a dead run.
  Remove(name_, group_);
  if (!Run({"/usr/sbin/groupadd", group_})) return;
  if (!Run({"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin", "-G", group_, name_})) return;
  const passwd* user = getpwnam(name_.c_str());
  const group* supplementary = getgrnam(group_.c_str());
  if (user == nullptr || supplementary == nullptr) return;
  uid_ = user->pw_uid;
  gid_ = user->pw_gid;
  supplementary_gid_ = supplementary->gr_gid;
  ok_ = true;
}

TestUser::~TestUser() { Remove(name_, group_); }

std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string report = body();
    size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0) _exit(2);
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [the child died]";
  return report;
}

}  // namespace wfm_test
