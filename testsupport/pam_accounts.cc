#include "testsupport/pam_accounts.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/files.h"
#include "testsupport/subprocess.h"

namespace torq {
namespace test {

namespace {

std::atomic<int> service_serial{0};

}  // namespace

TestPamService::TestPamService(const std::string& source)
    : name_("torq-webapi-test-" + std::to_string(getpid()) + "-" + std::to_string(service_serial++)),
      path_("/etc/pam.d/" + name_) {
  const std::string text = ReadFile(source);
  ok_ = !text.empty() && WriteFile(path_, text) && chmod(path_.c_str(), 0644) == 0;
}

TestPamService::~TestPamService() { unlink(path_.c_str()); }

bool SetPassword(const std::string& user, const std::string& password) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    FILE* tool = popen("/usr/sbin/chpasswd", "w");
    if (tool == nullptr) return false;
    fprintf(tool, "%s:%s\n", user.c_str(), password.c_str());
    const int status = pclose(tool);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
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
