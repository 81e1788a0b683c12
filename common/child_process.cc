/*
 * Tracks one child from its start to its reaping, which happens in Wait alone. WaitUntil, Stop and
 * Kill all end up there, and the reaped_ flag it sets turns later signals and waits into no-ops or
 * errors. WaitUntil first watches a pidfd, so the blocking waitpid is entered once the child has
 * ended.
 */
#include "common/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "common/unique_fd.h"

namespace torq {

// The source is left with pid -1, so its destructor finds nothing to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten, or nobody could
    // reap it later.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Status ChildProcess::Wait(int* wait_status) {
  if (!running()) return Status::InvalidArgument("no child left to wait for");
  while (waitpid(pid_, wait_status, 0) < 0) {
    if (errno != EINTR) return Status::IOError(std::string("cannot wait for a child: ") + std::strerror(errno));
  }
  reaped_ = true;
  return Status::OK();
}

// Its pidfd turns readable when it ends: no polling, no missed end.
bool ChildProcess::WaitUntil(Clock::time_point deadline, int* wait_status) {
  if (!running()) return false;
  // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd.valid()) return false;
  for (;;) {
    // Recomputed on each round, so a signal that interrupts poll does not extend the deadline. A
    // deadline already past gives a timeout of 0: poll still looks once, and a child that has
    // ended is reaped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd watch{pidfd.get(), POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready > 0) break;
    if ((ready < 0 && errno != EINTR) || (ready == 0 && left <= 0)) return false;
  }
  return Wait(wait_status).ok();
}

void ChildProcess::Signal(int signal) const {
  if (!running()) return;
  // A negative pid addresses the whole group. The child is then signalled by its own pid too,
  // which reaches it even if the group does not exist yet.
  if (leads_group_) kill(-pid_, signal);
  kill(pid_, signal);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  int status = 0;
  if (!WaitUntil(Clock::now() + grace, &status)) Kill();
}

void ChildProcess::Kill() {
  if (!running()) return;
  Signal(SIGKILL);
  int status = 0;
  Wait(&status);
}

int ExitCodeOf(int wait_status) {
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace torq
