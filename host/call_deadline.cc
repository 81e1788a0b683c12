#include "host/call_deadline.h"

#include <unistd.h>

#include <string>

#include "host/host_errors.h"
#include "host/reply.h"

namespace torq {
namespace host {

CallDeadline::CallDeadline(std::chrono::seconds limit)
    : watcher_(&CallDeadline::Watch, this, std::chrono::steady_clock::now() + limit) {}

CallDeadline::~CallDeadline() { Finish(); }

void CallDeadline::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  finished_.notify_one();
  if (watcher_.joinable()) watcher_.join();
}

void CallDeadline::Watch(std::chrono::steady_clock::time_point deadline) {
  // Made before the wait, so that the answer needs no allocation then.
  const std::string line = WriteReply(ErrorReply(kHostModuleFailed)) + "\n";
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_.wait_until(lock, deadline, [this] { return done_; })) return;
  // The lock stays held: the calling thread cannot print a reply of its own.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  _exit(1);
}

}  // namespace host
}  // namespace torq
