#include "liveness/zorva_proc.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

namespace {

// A forked child that runs until the object goes; `Exit` makes it a zombie
// that the destructor reaps.
class Child {
 public:
  // `name` becomes the child's command name, as /proc shows it.
  explicit Child(const char* name) {
    int ready[2];
    if (pipe(fds_) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds_[1]);
      close(ready[0]);
      prctl(PR_SET_NAME, name, 0, 0, 0);
      close(ready[1]);
      char byte;
      while (read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(fds_[0]);
    close(ready[1]);
    // The child's end closes once its name is set.
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  ~Child() {
    if (Exit()) Reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Lets the child end and waits until it is a zombie, without reaping it.
  bool Exit() {
    if (pid_ <= 0) return false;
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }
  void Reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(ZORVAProcAlive, OwnProcessIsAlive) { EXPECT_NE(0, ZORVAProcAlive(getpid())); }

TEST(ZORVAProcAlive, InitIsAlive) { EXPECT_NE(0, ZORVAProcAlive(1)); }

TEST(ZORVAProcAlive, NoSingleProcessAnswersAliveAndSignalsNothing) {
  // kill(0, 0) and kill(-1, 0) would reach whole groups; the answer must not
  // depend on them.
  EXPECT_NE(0, ZORVAProcAlive(0));
  EXPECT_NE(0, ZORVAProcAlive(-1));
  EXPECT_NE(0, ZORVAProcAlive(-getpgrp()));
}

TEST(ZORVAProcAlive, RunningChildIsAliveEvenWithAParenthesisInItsName) {
  // A reader that ends the command name at its first ')' would see "Z" here.
  Child child("x) Z (");
  ASSERT_GT(child.pid(), 0);
  EXPECT_NE(0, ZORVAProcAlive(child.pid()));
}

TEST(ZORVAProcAlive, ZombieIsNotAlive) {
  Child child("wfmt zombie");
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.Exit());
  EXPECT_EQ(0, ZORVAProcAlive(child.pid()));
}

TEST(ZORVAProcAlive, ReapedChildIsNotAlive) {
  Child child("reaped");
  ASSERT_GT(child.pid(), 0);
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.Exit());
  child.Reap();
  EXPECT_EQ(0, ZORVAProcAlive(pid));
}

TEST(ZORVAProcAlive, ProcessOfAnotherUserIsAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // nobody may not signal init: kill answers EPERM.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    if (kill(1, 0) == 0 || errno != EPERM) _exit(3);
    _exit(ZORVAProcAlive(1) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "2: could not drop root, 3: no EPERM from init, 1: not alive";
}

// Clock ticks since boot, now.
uint64_t TicksSinceBoot() {
  double seconds = 0;
  FILE* uptime = std::fopen("/proc/uptime", "r");
  if (uptime == nullptr) return 0;
  if (std::fscanf(uptime, "%lf", &seconds) != 1) seconds = 0;
  std::fclose(uptime);
  return static_cast<uint64_t>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

TEST(ReadProcStartTime, IsWhenTheProcessStartedWhateverItsName) {
  // Field 22 counted from the first ')' would be another field here.
  for (const char* name : {"plain", "x) 9 9 9 9 9 9"}) {
    SCOPED_TRACE(name);
    const uint64_t before = TicksSinceBoot();
    Child child(name);
    ASSERT_GT(child.pid(), 0);
    uint64_t start = 0;
    ASSERT_TRUE(ReadProcStartTime(child.pid(), &start));
    const uint64_t slack = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_GE(start + slack, before);
    EXPECT_LE(start, TicksSinceBoot() + slack);
  }
}

TEST(ReadProcStartTime, NoProcessHasNone) {
  uint64_t start = 0;
  EXPECT_FALSE(ReadProcStartTime(0, &start));
  EXPECT_FALSE(ReadProcStartTime(-1, &start));
  Child child("reaped");
  ASSERT_GT(child.pid(), 0);
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.Exit());
  child.Reap();
  EXPECT_FALSE(ReadProcStartTime(pid, &start));
}

}  // namespace
