// Waiting on a state that a test can see (a file, /proc, a reply), never
// on the time something usually takes.
#ifndef TORQ_TESTSUPPORT_WAIT_H_
#define TORQ_TESTSUPPORT_WAIT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>

namespace torq {
namespace test {

// Checks `holds` again and again until it is true, for at most `limit`: the
// limit only bounds a test that fails, it is never what a test waits for.
bool WaitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The pids of the processes whose parent is `pid`, from /proc.
std::set<pid_t> ChildrenOf(pid_t pid);

// True once process `pid` ignores `signal`, as /proc/PID/status shows.
bool IgnoresSignal(pid_t pid, int signal);

// The calling thread's id, for ThreadIsWaiting.
pid_t ThisThreadId();

// True while thread `tid` of this process sleeps in a futex wait: on a
// condition variable or a mutex, as /proc/self/task/TID/syscall shows.
bool ThreadIsWaiting(pid_t tid);

// True while process `pid` (one thread) sleeps in poll, as
// /proc/PID/syscall shows.
bool SleepsInPoll(pid_t pid);
// True while process `pid` (one thread) sleeps in pause().
bool SleepsInPause(pid_t pid);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_WAIT_H_
