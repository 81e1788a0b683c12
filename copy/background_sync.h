// Write-back of the destination while a copy goes on, so that the sync that
// makes the tree durable at its end has little left to wait for.
#ifndef TORQ_COPY_BACKGROUND_SYNC_H_
#define TORQ_COPY_BACKGROUND_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace torq {
namespace copy {

class BackgroundSync {
 public:
  // Syncs the file system of `fd` every `interval` until destroyed. Its
  // results are not looked at: the last sync, by the copy, is the one that
  // counts.
  BackgroundSync(int fd, std::chrono::milliseconds interval);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

 private:
  void Loop();

  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the rest is set
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_BACKGROUND_SYNC_H_
