// A child process this one started and must reap.
#ifndef TORQ_COMMON_CHILD_PROCESS_H_
#define TORQ_COMMON_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>

#include "common/status.h"

namespace torq {

// Unless it was reaped before, the child is killed (SIGKILL) and reaped when
// the object goes, so no path leaves a zombie or a stray worker behind. A
// child that leads a process group of its own is signalled with its group,
// so whatever it started ends with it.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;
  explicit ChildProcess(pid_t pid, bool leads_group = false) : pid_(pid), leads_group_(leads_group) {}
  ~ChildProcess() { Kill(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid, kept after it was reaped; -1 when none was started.
  pid_t pid() const { return pid_; }
  // Started and not yet reaped.
  bool running() const { return pid_ > 0 && !reaped_; }

  // Waits for its end and reaps it, giving its wait status.
  Status Wait(int* wait_status);
  // Waits until `deadline`: true, with its wait status, once it ended and
  // was reaped; false while it still runs (or cannot be watched).
  bool WaitUntil(Clock::time_point deadline, int* wait_status);
  // Sends `signal` to it while it is not reaped, so a reused pid is never hit.
  void Signal(int signal) const;
  // Asks it to end (SIGTERM), kills it when it did not within `grace`, and
  // reaps it.
  void Stop(std::chrono::milliseconds grace);
  // Kills it (SIGKILL) and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool leads_group_ = false;
  bool reaped_ = false;
};

// The exit code a shell would give: the status it exited with, or 128 plus
// the signal that killed it.
int ExitCodeOf(int wait_status);

}  // namespace torq

#endif  // TORQ_COMMON_CHILD_PROCESS_H_
