// Child processes for tests: programs run from an argument vector (never
// through a shell), and test bodies run in a forked copy of the test.
#ifndef TORQ_TESTSUPPORT_SUBPROCESS_H_
#define TORQ_TESTSUPPORT_SUBPROCESS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torq {
namespace test {

struct Identity {
  uid_t uid;
  gid_t gid;
};

struct RunOptions {
  // The child's whole environment ("NAME=value"); this process's when unset.
  std::optional<std::vector<std::string>> env;
  // Whom the child runs as, supplementary groups dropped; needs root.
  std::optional<Identity> identity;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed, -1 when it could not be prepared
  pid_t pid = 0;
  std::string out;
  std::string err;
};

// The words that run `argv` as `identity` (setpriv, supplementary groups
// dropped; needs root); `argv` itself when unset.
std::vector<std::string> AsIdentity(const std::optional<Identity>& identity, const std::vector<std::string>& argv);

// Runs the program at the path `argv[0]` with standard input from /dev/null
// and waits for it; what it prints is collected through files, so that a
// worker it leaves behind cannot hold the call up. Exit code 127 when it
// cannot be started.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Reaps the forked child `pid` and gives its exit code (128 + signal when
// killed), -1 when it cannot be waited for.
int WaitForChild(pid_t pid);

// A child process that has run and been reaped: its pid names no process.
pid_t PidOfAnExitedChild();

// Runs `body` in a forked child and returns its exit code (128 + signal).
int RunInChild(const std::function<int()>& body);

// Runs `body` in a forked child, which cannot use gtest's checks, and returns
// the text it reported: empty when all its checks held, else their failures
// (and " [the child died]" when it did not exit 0).
std::string ReportFromChild(const std::function<std::string()>& body);

// Switches the calling process to the user and group for good, with no
// supplementary groups; false on failure. Only async-signal-safe calls.
bool BecomeUser(uid_t uid, gid_t gid);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SUBPROCESS_H_
