/*
 * Tests wait here for a state instead of sleeping a fixed time: WaitUntil polls a condition, and
 * the other functions mostly answer from /proc what a process or thread is doing at that instant.
 */
#include "testsupport/wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/proc_view.h"

namespace torq {
namespace test {

bool WaitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    // The condition is tried before the clock, so it runs at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // Each thread's file lists only the children that thread started, so all threads are visited.
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) children.insert(child);
  }
  return children;
}

bool IgnoresSignal(pid_t pid, int signal) {
  const std::string ignored = StatusField(pid, "SigIgn");
  if (ignored.empty()) return false;
  // SigIgn is a hexadecimal mask with signal n at bit n-1: SIGPIPE, 13, is bit 12, so 1000 yields
  // 1.
  return (std::stoull(ignored, nullptr, 16) >> (signal - 1)) & 1;
}

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

// The number of the system call that the file's thread sleeps in; -1 when
// it runs or is gone.
long SleepingSyscall(const std::string& syscall_file) {
  std::ifstream in(syscall_file);
  long number = -1;
  // A running thread's file holds a word instead of a number. The failed read sets number to 0,
  // which can be a real system call, hence the explicit -1.
  return in >> number ? number : -1;
}

}  // namespace

bool ThreadIsWaiting(pid_t tid) {
  return SleepingSyscall("/proc/self/task/" + std::to_string(tid) + "/syscall") == SYS_futex;
}

bool SleepsInPause(pid_t pid) { return SleepingSyscall("/proc/" + std::to_string(pid) + "/syscall") == SYS_pause; }

bool SleepsInPoll(pid_t pid) {
  const long number = SleepingSyscall("/proc/" + std::to_string(pid) + "/syscall");
  return number == SYS_poll || number == SYS_ppoll;
}

}  // namespace test
}  // namespace torq
