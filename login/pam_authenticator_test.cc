// The real PAM stack (pam_unix through the shipped service file) against
// accounts made by the test; and the helper process's limits.
#include "login/pam_authenticator.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "login/clock.h"
#include "login/login_gate.h"
#include "testsupport/files.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace login {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The space in it also shows that a password with one gets through to PAM whole.
const char kPassword[] = "Tq-ex4mple pass";

// A user with kPassword, then changed by `tool` (its last argument the user).
struct Account {
  // The user's name is appended to the tool's arguments, so {"/usr/sbin/usermod", "-L"} runs as
  // `usermod -L NAME`. `ok` holds only if the user, the password and the tool all worked; tests
  // must check it first, since a half-made account would be refused for the wrong reason.
  explicit Account(std::vector<std::string> tool = {}) : user("tqpam") {
    ok = user.ok() && test::SetPassword(user.name(), kPassword);
    if (ok && !tool.empty()) {
      tool.push_back(user.name());
      ok = test::RunAccountTool(tool);
    }
  }
  test::TestUser user;
  bool ok = false;
};

class PamAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // service_ is constructed before SetUp runs, so the skip comes ahead of the check on it:
    // without root the test is to be skipped, not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users and read their password hashes";
    ASSERT_TRUE(service_.ok());
    options_.helper = TORQ_PAM_CHECK_BINARY;
    options_.service = service_.name();
  }

  test::TestPamService service_{TORQ_PAM_SERVICE_FILE};
  PamOptions options_;
};

TEST_F(PamAuthenticatorTest, OnlyTheRightPasswordOfAnOpenAccountPasses) {
  Account open;
  // Locking spoils the stored hash, so even the right password no longer matches.
  Account locked({"/usr/sbin/usermod", "-L"});
  // Sets the expiry date to day 0, 1 January 1970, which is long past. The password itself still
  // matches, so the refusal has to come from the account check.
  Account expired({"/usr/bin/chage", "-E", "0"});
  // Day 0 as the date of the last change means that a new password is due at the next login.
  Account must_change({"/usr/bin/chage", "-d", "0"});
  ASSERT_TRUE(open.ok && locked.ok && expired.ok && must_change.ok);
  PamAuthenticator pam(options_);

  // Shows that the service file and the account work. Without it, the refusals below could come
  // from a PAM setup that refuses everyone.
  EXPECT_TRUE(pam.Check(open.user.name(), Secret(kPassword), "127.0.0.1").ok());
  struct Case {
    const char* what;
    std::string user;
    std::string password;
  };
  const std::vector<Case> refused = {
      {"wrong password", open.user.name(), "not it"},
      {"empty password", open.user.name(), ""},
      {"password with a tail", open.user.name(), std::string(kPassword) + "x"},
      {"unknown user", open.user.name() + "x", kPassword},
      {"locked account", locked.user.name(), kPassword},
      {"expired account", expired.user.name(), kPassword},
      {"password change required", must_change.user.name(), kPassword},
  };
  for (const Case& c : refused) {
    const Status status = pam.Check(c.user, Secret(c.password), "127.0.0.1");
    // Compares the code instead of testing for !ok(), because a helper that broke down would give
    // IOError and pass for a refusal.
    EXPECT_EQ(status.code(), Status::Code::kPermissionDenied) << c.what << ": " << status.ToString();
  }
}

TEST_F(PamAuthenticatorTest, GateGivesOneAnswerAfterTheFloorForEveryRefusal) {
  Account open;
  Account locked({"/usr/sbin/usermod", "-L"});
  Account expired({"/usr/bin/chage", "-E", "0"});
  ASSERT_TRUE(open.ok && locked.ok && expired.ok);
  PamAuthenticator pam(options_);
  // A real clock this time, as the gate runs here against real PAM with nothing faked.
  SteadyClock clock;
  LoginPolicy policy;
  policy.refusal_floor = milliseconds(500);
  LoginGate gate(&pam, clock, policy);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {open.user.name(), "not it"}, {open.user.name() + "x", kPassword}, {locked.user.name(), kPassword},
      {expired.user.name(), kPassword}, {"root", kPassword}};
  int peer = 0;
  for (const auto& [user, password] : refused) {
    const auto started = steady_clock::now();
    // A new address for each attempt keeps failures from adding up against one peer. Each name
    // fails once at most, too, so the answers stay kRefused and do not turn into kThrottled.
    const std::string address = "10.9.0." + std::to_string(++peer);
    EXPECT_EQ(gate.Attempt(user, Secret(password), address, address), LoginOutcome::kRefused) << user;
    EXPECT_GE(steady_clock::now() - started, policy.refusal_floor) << user;
  }
  // The open account has one failure behind it by now, which is not enough to hold its name.
  EXPECT_EQ(gate.Attempt(open.user.name(), Secret(kPassword), "10.9.1.1", "10.9.1.1"), LoginOutcome::kAccepted);
}

// Stand-ins for the helper, to see what it is given and what befalls it.
class FakeHelperTest : public ::testing::Test {
 protected:
  // Writes `body` as an executable shell script and returns its path. The path is the same on each
  // call, so a test can have one script at a time.
  std::string Script(const std::string& body) {
    const std::string path = dir_.path() + "/helper";
    EXPECT_TRUE(test::WriteFile(path, "#!/bin/sh\n" + body + "\n"));
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
  }
  PamOptions Options(const std::string& body) {
    PamOptions options;
    options.helper = Script(body);
    // Short, so that the timeout test is quick, yet the other scripts have to finish within it.
    options.time_limit = milliseconds(500);
    return options;
  }
  test::TempDir dir_;
};

TEST_F(FakeHelperTest, PasswordTravelsOnStandardInputAlone) {
  const std::string seen = dir_.path() + "/seen";
  // The script writes its own path, arguments and environment to one file and its standard input
  // to another. `cat` ends only when the sender closes the socket, and exit code 0 stands for
  // kPamAccepted, so Check returns OK.
  const PamOptions options = Options("{ echo \"$0 $*\"; env; } > " + seen + "; cat > " + seen + ".in; exit 0");
  PamAuthenticator pam(options);
  ASSERT_TRUE(pam.Check("ann", Secret("s3cret"), "10.0.0.7").ok());
  const std::string arguments_and_environment = test::ReadFile(seen);
  // The first line is the output of echo: the helper's path, then the default service name as its
  // one argument.
  EXPECT_EQ(arguments_and_environment.substr(0, arguments_and_environment.find('\n')),
            options.helper + " torq-webapi");
  EXPECT_EQ(arguments_and_environment.find("s3cret"), std::string::npos) << arguments_and_environment;
  // The literal is split after "\0" because "\010" would be read as one octal escape. The length
  // is given, 3 + 1 + 8 + 1 + 6 = 19, since the string would otherwise end at the first NUL.
  EXPECT_EQ(test::ReadFile(seen + ".in"), std::string("ann\0" "10.0.0.7\0" "s3cret", 19));
}

TEST_F(FakeHelperTest, SlowHelperIsKilledInTimeWithWhatItStarted) {
  const std::string pid_file = dir_.path() + "/pid";
  // The shell starts a child, notes its process id and waits, so the helper outlasts its 500 ms
  // and has a process of its own left to kill.
  PamAuthenticator pam(Options("sleep 30 & echo $! > " + pid_file + "; wait"));
  const auto started = steady_clock::now();
  EXPECT_EQ(pam.Check("ann", Secret("x"), "").code(), Status::Code::kBusy);
  // Generous for a slow machine, but far below the 30 seconds that waiting for the sleep would
  // take.
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t grandchild = std::stoi(test::ReadFile(pid_file));
  // Killed with the helper's process group; a zombie until init reaps it.
  for (int i = 0; i < 50 && kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  // kill with signal 0 succeeds for a zombie as well, so the loop may end after its full second
  // with the process still listed. In this file the state follows the name in parentheses, so ") Z
  // " marks a zombie; an empty text means the process is gone.
  const std::string stat = test::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(FakeHelperTest, CrashingHelperIsAFaultNotAnAnswer) {
  // `$$` is the shell's own process id, so the helper dies of a signal and leaves no exit code to
  // read.
  PamAuthenticator pam(Options("kill -SEGV $$"));
  const Status status = pam.Check("ann", Secret("x"), "");
  EXPECT_EQ(status.code(), Status::Code::kIOError) << status.ToString();
}

}  // namespace
}  // namespace login
}  // namespace torq
