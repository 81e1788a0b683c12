// login_fixture COMMAND...: runs COMMAND (a path) with two throwaway users who can
// log in to `serve --login`, and removes them again after.
//
// As root: makes the users (with a supplementary group each), gives both a
// password of this run, makes their task stores below a task root of this
// run (KEL_TASK_ROOT), and installs the PAM service file named by
// $TORQ_PAM_SERVICE_FILE under a name of this run's own. COMMAND learns
// them from TORQ_TEST_USER_A/_B, TORQ_TEST_UID_A/_B, TORQ_TEST_GID_A/_B,
// TORQ_TEST_PASSWORD, TORQ_TEST_PAM_SERVICE and KEL_TASK_ROOT. Exits with COMMAND's code;
// 77 (skipped) when not root.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/random_token.h"
#include "common/spawn.h"
#include "taskstore/task_writer.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

constexpr int kSkipped = 77;
constexpr int kFailed = 1;

bool Export(const std::string& name, const std::string& value) { return setenv(name.c_str(), value.c_str(), 1) == 0; }

bool PrepareUser(const torq::test::TestUser& user, const std::string& password, const std::string& suffix) {
  std::unique_ptr<KEL::TaskWriter> store;
  return user.ok() && torq::test::SetPassword(user.name(), password) &&
         KEL::TaskWriter::Open(user.name(), &store).ok() && Export("TORQ_TEST_USER_" + suffix, user.name()) &&
         Export("TORQ_TEST_UID_" + suffix, std::to_string(user.uid())) &&
         Export("TORQ_TEST_GID_" + suffix, std::to_string(user.gid()));
}

// COMMAND is a path: nothing is looked up in PATH.
int RunCommand(char** argv) {
  std::vector<std::string> words;
  for (; *argv != nullptr; ++argv) words.emplace_back(*argv);
  torq::SpawnOptions options;
  torq::ChildProcess child;
  int status = 0;
  if (!torq::Spawn(words, options, &child).ok() || !child.Wait(&status).ok()) return kFailed;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: login_fixture COMMAND...\n";
    return 2;
  }
  if (geteuid() != 0) {
    std::cout << "login_fixture: needs root to make users; skipped\n";
    return kSkipped;
  }
  const char* pam_file = getenv("TORQ_PAM_SERVICE_FILE");
  if (pam_file == nullptr) {
    std::cerr << "login_fixture: TORQ_PAM_SERVICE_FILE must be set\n";
    return kFailed;
  }
  // Each user opens her own store below it.
  torq::test::TempDir task_root;
  if (chmod(task_root.path().c_str(), 0755) != 0 || !Export("KEL_TASK_ROOT", task_root.path())) return kFailed;
  torq::test::TestPamService service(pam_file);
  torq::test::TestUserOptions options;
  options.supplementary_group = true;
  torq::test::TestUser a("tqbrw", options);
  torq::test::TestUser b("tqbrw", options);
  std::string password;
  if (!service.ok() || !torq::RandomHex(12, &password).ok()) return kFailed;
  password = "Pw-" + password;
  if (!PrepareUser(a, password, "A") || !PrepareUser(b, password, "B") || !Export("TORQ_TEST_PASSWORD", password) ||
      !Export("TORQ_TEST_PAM_SERVICE", service.name())) {
    std::cerr << "login_fixture: cannot prepare the users\n";
    return kFailed;
  }
  return RunCommand(argv + 1);
}
