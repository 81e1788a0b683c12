#include "testsupport/test_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/user_db.h"

namespace torq {
namespace test {

namespace {

// The account tools' exit codes.
constexpr int kPasswdBusy = 1;
constexpr int kGroupBusy = 10;
constexpr int kNameInUse = 9;

std::atomic<int> next_serial{0};

// Runs an account tool, repeating it while another process holds the account
// files' lock; its last exit code.
int RunAccountTool(const std::vector<std::string>& argv) {
  int code = -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    code = RunProgram(argv).exit_code;
    if (code != kPasswdBusy && code != kGroupBusy) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return code;
}

// A name in use that carries our pid can only be left over from a killed
// run: `clear` removes it, and the tool is run once more.
bool RunClearingLeftovers(const std::vector<std::string>& argv, const std::function<void()>& clear) {
  int code = RunAccountTool(argv);
  if (code == kNameInUse) {
    clear();
    code = RunAccountTool(argv);
  }
  return code == 0;
}

}  // namespace

TestUser::TestUser(const std::string& prefix, const TestUserOptions& options) {
  const std::string unique = std::to_string(getpid()) + "_" + std::to_string(next_serial++);
  name_ = prefix + unique;
  if (options.supplementary_group) group_ = prefix + "g" + unique;
  home_ = options.home;
  ok_ = AddGroup() && AddUser() && MakeHome();
}

TestUser::~TestUser() {
  // userdel takes the user's own group along. Forced: a process left over
  // under the uid (one that another test's account had before) must not
  // keep the account.
  RunAccountTool({"/usr/sbin/userdel", "-f", name_});
  if (!group_.empty()) RunAccountTool({"/usr/sbin/groupdel", group_});
  if (made_home_) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

bool TestUser::AddGroup() {
  if (group_.empty()) return true;
  const auto clear_group = [this] { RunAccountTool({"/usr/sbin/groupdel", group_}); };
  if (!RunClearingLeftovers({"/usr/sbin/groupadd", group_}, clear_group)) return false;
  const group* entry = getgrnam(group_.c_str());
  if (entry == nullptr) return false;
  supplementary_gid_ = entry->gr_gid;
  return true;
}

bool TestUser::AddUser() {
  std::vector<std::string> useradd = {"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
  if (!home_.empty()) useradd.insert(useradd.end(), {"-d", home_});
  if (!group_.empty()) useradd.insert(useradd.end(), {"-G", group_});
  useradd.push_back(name_);
  const auto clear_user = [this] {
    RunAccountTool({"/usr/sbin/userdel", name_});
    RunAccountTool({"/usr/sbin/groupdel", name_});
  };
  return RunClearingLeftovers(useradd, clear_user) && LookupUser(name_, &uid_, &gid_);
}

bool TestUser::MakeHome() {
  if (home_.empty()) return true;
  std::error_code error;
  made_home_ = std::filesystem::create_directories(home_, error);
  return !error && chown(home_.c_str(), uid_, gid_) == 0 && chmod(home_.c_str(), 0755) == 0;
}

bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid) {
  SystemUser user;
  if (!LookUpUserByName(name, &user).ok()) return false;
  *uid = user.uid;
  *gid = user.gid;
  return true;
}

std::string CurrentUserName() {
  SystemUser self;
  return LookUpUserById(geteuid(), &self).ok() ? self.name : "";
}

}  // namespace test
}  // namespace torq
