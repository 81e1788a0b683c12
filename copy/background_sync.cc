/*
 * Runs syncfs on a thread at each interval until the destructor sets stopping_ and joins it.
 */
#include "copy/background_sync.h"

#include <unistd.h>

namespace torq {
namespace copy {

BackgroundSync::BackgroundSync(int fd, std::chrono::milliseconds interval)
    : fd_(fd), interval_(interval), thread_(&BackgroundSync::Loop, this) {}

BackgroundSync::~BackgroundSync() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundSync::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Without the lock held, the destructor can set stopping_ even during a long syncfs.
    lock.unlock();
    ::syncfs(fd_);
    lock.lock();
  }
}

}  // namespace copy
}  // namespace torq
