/*
 * Starts real system programs to check Spawn and the ChildProcess it fills. OutputOf runs a
 * program with its output on a pipe and returns the text and exit code; the tests of signals,
 * groups and lifetime spawn directly and inspect the child through its pid. The long sleeps are
 * never waited out: a signal, Stop or the end of the ChildProcess's scope ends them.
 */
#include "common/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "testsupport/wait.h"

namespace torq {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of the child; the copy that Dup makes on standard output
    // does not carry the flag. If pipe2 fails, neither end is set.
    if (pipe2(fds, O_CLOEXEC) == 0) read_end.Reset(fds[0]), write_end.Reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// What the program prints on its standard output, its error output
// thrown away, and its exit code; `more` adds to its options.
std::string OutputOf(const std::vector<std::string>& argv, int* exit_code,
                     const std::function<void(SpawnOptions&)>& more = [](SpawnOptions&) {}) {
  Pipe out;
  SpawnOptions options;
  options.Dup(out.write_end.get(), STDOUT_FILENO).Open(STDERR_FILENO, "/dev/null", O_WRONLY);
  // Runs after Dup and Open, so a CloseFrom added here applies once the pipe's end has already
  // been copied to standard output.
  more(options);
  ChildProcess child;
  if (!Spawn(argv, options, &child).ok()) return "not started";
  // The reader sees the end of input only when every write end is closed, ours included.
  out.write_end.Reset();
  std::string text;
  int status = 0;
  // Reading comes before waiting: a program that filled the pipe would otherwise block while we
  // waited for it to exit.
  if (!ReadAll(out.read_end.get(), &text).ok() || !child.Wait(&status).ok()) return "not read";
  *exit_code = ExitCodeOf(status);
  return text;
}

TEST(SpawnTest, ProgramGetsTheDescriptorsAndEnvironmentNamed) {
  // OutputOf leaves the code alone when the start fails, so -1 cannot pass for an exit code.
  int exit_code = -1;
  EXPECT_EQ("ONLY=this\n",
            OutputOf({"/usr/bin/env"}, &exit_code, [](SpawnOptions& options) { options.Environment({"ONLY=this"}); }));
  EXPECT_EQ(0, exit_code);
}

TEST(SpawnTest, ProgramIsNeitherSearchedNorRunByAShell) {
  SpawnOptions options;
  ChildProcess child;
  // Without a slash "env" means a file in the working directory, not one found through PATH. The
  // next line's argument is likewise one literal path, semicolon and all.
  EXPECT_EQ(Status::Code::kIOError, Spawn({"env"}, options, &child).code());
  EXPECT_EQ(Status::Code::kIOError, Spawn({"/bin/true; /bin/false"}, options, &child).code());
  EXPECT_FALSE(child.running());
}

TEST(SpawnTest, DescriptorsFromTheLowestNamedAreClosedEvenWithoutCloseOnExec) {
  const UniqueFd inherited(open("/dev/null", O_RDONLY));  // no O_CLOEXEC: it would leak
  // CloseFrom(3) below spares 0 to 2, so a lower number would prove nothing.
  ASSERT_GE(inherited.get(), 3);
  const std::string probe = "/proc/self/fd/" + std::to_string(inherited.get());
  int exit_code = -1;
  // The control run: the probe finds the descriptor (exit code 0), so its absence in the second
  // run is the work of CloseFrom.
  EXPECT_EQ("", OutputOf({"/usr/bin/test", "-e", probe}, &exit_code));
  EXPECT_EQ(0, exit_code);
  EXPECT_EQ("", OutputOf({"/usr/bin/test", "-e", probe}, &exit_code,
                         [](SpawnOptions& options) { options.CloseFrom(3); }));
  EXPECT_EQ(1, exit_code);
}

TEST(SpawnTest, OwnGroupAndDefaultSignalsWhateverThisProcessBlocks) {
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocks SIGTERM here so that the child would inherit the block if DefaultSignals did not clear
  // it.
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &term, &before));
  SpawnOptions options;
  options.OwnProcessGroup().DefaultSignals();
  ChildProcess child;
  const Status started = Spawn({"/bin/sleep", "60"}, options, &child);
  // Restored before the assertion, which leaves the test on failure and would keep SIGTERM blocked
  // for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started.ok()) << started.ToString();
  EXPECT_EQ(child.pid(), getpgid(child.pid()));
  child.Signal(SIGTERM);
  int status = 0;
  // Had the block been inherited, SIGTERM would stay pending and this wait would run out.
  ASSERT_TRUE(child.WaitUntil(ChildProcess::Clock::now() + 10s, &status));
  EXPECT_EQ(128 + SIGTERM, ExitCodeOf(status));
}

TEST(SpawnTest, NewSessionLeavesTheTerminalBehind) {
  SpawnOptions options;
  options.NewSession();
  ChildProcess child;
  ASSERT_TRUE(Spawn({"/bin/sleep", "60"}, options, &child).ok());
  EXPECT_EQ(child.pid(), getsid(child.pid()));
  EXPECT_EQ(child.pid(), getpgid(child.pid()));
}

TEST(ChildProcessTest, StopKillsAChildThatIgnoresTheRequestAndReapsIt) {
  SpawnOptions options;
  ChildProcess child;
  // An ignored signal stays ignored across exec, and exec keeps the pid, so sleep itself ignores
  // SIGTERM.
  ASSERT_TRUE(Spawn({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 60"}, options, &child).ok());
  const pid_t pid = child.pid();
  // Once it ignores SIGTERM only the SIGKILL after the grace ends it.
  ASSERT_TRUE(test::WaitUntil([pid] { return test::IgnoresSignal(pid, SIGTERM); }));
  child.Stop(100ms);
  EXPECT_FALSE(child.running());
  // With the child already reaped, waitpid has nothing to wait for and fails with ECHILD.
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno) << "reaped";
}

TEST(ChildProcessTest, LeavingScopeKillsAndReaps) {
  pid_t pid = 0;
  {
    SpawnOptions options;
    ChildProcess child;
    ASSERT_TRUE(Spawn({"/bin/sleep", "60"}, options, &child).ok());
    pid = child.pid();
    // The move hands over the process, so only `moved` kills and reaps it when the block ends.
    ChildProcess moved = std::move(child);
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(moved.running());
  }
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(ChildProcessTest, WaitUntilAnswersFalseWhileItRuns) {
  SpawnOptions options;
  ChildProcess child;
  ASSERT_TRUE(Spawn({"/bin/sleep", "60"}, options, &child).ok());
  int status = 0;
  // 30 ms is far less than the sleep, so the wait must time out and leave the child running.
  EXPECT_FALSE(child.WaitUntil(ChildProcess::Clock::now() + 30ms, &status));
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace torq
