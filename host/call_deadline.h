// The time limit of `torq-webapi call`: a request that has not answered by
// then answers 1000, and the process ends, whatever the module is doing.
#ifndef TORQ_HOST_CALL_DEADLINE_H_
#define TORQ_HOST_CALL_DEADLINE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace torq {
namespace host {

// Watches from a thread of its own, so that nothing the module does on the
// calling thread (masking signals, blocking in a call) holds it up. At the
// limit it writes the 1000 reply line to standard output and ends the
// process with exit status 1.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::seconds limit);
  // Ends the watch, as Finish does.
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Called before the reply is printed: once it returns, the deadline can
  // no longer answer.
  void Finish();

 private:
  void Watch(std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_CALL_DEADLINE_H_
