// A forked child that does nothing until a signal ends it: a stand-in for a
// task's worker process.
#ifndef TORQ_TESTSUPPORT_SLEEPING_CHILD_H_
#define TORQ_TESTSUPPORT_SLEEPING_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "common/child_process.h"
#include "testsupport/subprocess.h"

namespace torq {
namespace test {

class SleepingChild {
 public:
  // Runs as `identity` when given (needs root); pid() is 0 when it could not
  // be started or switched.
  explicit SleepingChild(const std::optional<Identity>& identity = std::nullopt);
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  // Kept once it was reaped.
  pid_t pid() const { return child_.pid() > 0 ? child_.pid() : 0; }
  // Waits up to `timeout` for it to end and reaps it: the signal that ended
  // it, 0 for none, or -1 while it still runs.
  int WaitForEnd(std::chrono::milliseconds timeout);
  // Kills and reaps it: its pid then names no process.
  void Stop() { child_.Kill(); }

 private:
  // Killed (SIGKILL) and reaped when the object goes, if it still runs.
  ChildProcess child_;
};

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SLEEPING_CHILD_H_
