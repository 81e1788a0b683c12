#include "serve/change_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "serve/serve_child.h"

namespace torq {
namespace host {

using Clock = std::chrono::steady_clock;

EventStream::EventStream(std::string user, std::string session, std::function<bool()> live,
                         std::function<void()> resume, std::chrono::milliseconds retry)
    : user_(std::move(user)), session_(std::move(session)), live_(std::move(live)), resume_(std::move(resume)) {
  due_ = "retry: " + std::to_string(retry.count()) + "\n\n";
}

size_t EventStream::Read(char* buffer, size_t size, bool* ended, const std::function<void()>& suspend) {
  std::lock_guard<std::mutex> lock(mutex_);
  *ended = false;
  if (due_.empty()) {
    if (ended_) {
      *ended = true;
    } else {
      suspended_ = true;
      suspend();
    }
    return 0;
  }
  const size_t n = std::min(size, due_.size());
  std::memcpy(buffer, due_.data(), n);
  due_.erase(0, n);
  change_due_ = false;  // a change from now on is news again
  return n;
}

void EventStream::Post(Due due) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (due == Due::kGone) {
    ended_ = true;
    resume_ = nullptr;
    return;
  }
  if (ended_) return;
  if (due == Due::kEnd) {
    ended_ = true;
  } else if (due == Due::kChange && !change_due_) {
    due_ += kChange;
    change_due_ = true;
  } else if (due == Due::kComment && due_.empty()) {
    due_ = ":\n\n";
  }
  if (suspended_ && (ended_ || !due_.empty())) {
    suspended_ = false;
    resume_();
  }
  if (ended_) resume_ = nullptr;
}

struct ChangeFeed::Watch {
  std::unique_ptr<WorkerHandle> worker;  // let go, it ends at the end of its input
  torq::UniqueFd from_watch;  // its channel: an empty frame at its start and for each change
  bool ready = false;         // it spoke: commits from now on are told
};

ChangeFeed::ChangeFeed(WorkerLauncher* launcher, FeedLimits limits)
    : launcher_(launcher), limits_(limits), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Run(); });
}

ChangeFeed::~ChangeFeed() {
  EndAll();
  thread_.join();
}

std::shared_ptr<EventStream> ChangeFeed::Open(const std::string& user, const std::string& session,
                                              std::function<bool()> live, std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ending_ || streams_ >= limits_.max_streams) return nullptr;
  UserFeed& feed = users_[user];
  const size_t of_session = static_cast<size_t>(std::count_if(
      feed.streams.begin(), feed.streams.end(), [&session](const auto& s) { return s->session() == session; }));
  if (feed.streams.size() >= limits_.streams_per_user || of_session >= limits_.streams_per_session) {
    if (feed.streams.empty()) users_.erase(user);
    return nullptr;
  }
  auto stream = std::make_shared<EventStream>(user, session, std::move(live), std::move(resume), limits_.retry);
  feed.streams.push_back(stream);
  ++streams_;
  // A panel that connects (again) may have missed changes: it asks once
  // the watch is on, so that nothing after its fetch goes untold.
  if (feed.watch && feed.watch->ready) stream->Post(EventStream::Due::kChange);
  if (!feed.watch) Wake();
  return stream;
}

void ChangeFeed::Close(const std::shared_ptr<EventStream>& stream) {
  stream->Post(EventStream::Due::kGone);
  std::unique_ptr<Watch> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = users_.find(stream->user());
    if (found == users_.end()) return;
    auto& streams = found->second.streams;
    const auto it = std::find(streams.begin(), streams.end(), stream);
    if (it == streams.end()) return;
    streams.erase(it);
    --streams_;
    if (!streams.empty()) return;
    // The last panel of the user went: so does the watch of her store.
    ended = std::move(found->second.watch);
    users_.erase(found);
    Wake();
  }
}

void ChangeFeed::EndAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ending_ = true;
  for (auto& user : users_) {
    for (auto& stream : user.second.streams) stream->Post(EventStream::Due::kEnd);
  }
  Wake();
}

size_t ChangeFeed::watched_users() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(users_.begin(), users_.end(), [](const auto& user) {
        return user.second.watch != nullptr && user.second.watch->ready;
      }));
}

void ChangeFeed::Wake() {
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

void ChangeFeed::StartMissingWatches(std::unique_lock<std::mutex>* lock) {
  const Clock::time_point now = Clock::now();
  std::vector<std::string> wanted;
  for (auto& [user, feed] : users_) {
    if (feed.watch || now < feed.start_after) continue;
    feed.start_after = now + limits_.watch_restart;
    wanted.push_back(user);
  }
  if (wanted.empty()) return;
  // A launch may wait for the root helper: the streams go on meanwhile.
  lock->unlock();
  std::vector<std::pair<std::string, std::unique_ptr<Watch>>> started;
  for (const std::string& user : wanted) {
    auto watch = std::make_unique<Watch>();
    ChildRequest become_watch;
    become_watch.api = kWatchStoreApi;
    become_watch.version = 1;
    become_watch.method = "watch";
    become_watch.user = user;
    if (!launcher_->Launch(user, &watch->from_watch, &watch->worker).ok() ||
        !torq::WriteAll(watch->from_watch.get(), EncodeFrame(EncodeChildRequest(become_watch))).ok() ||
        !SetNonBlocking(watch->from_watch.get())) {
      if (watch->worker) watch->worker->Kill();
      continue;
    }
    started.emplace_back(user, std::move(watch));
  }
  lock->lock();
  for (auto& [user, watch] : started) {
    auto found = users_.find(user);
    // A user whose streams all went meanwhile needs it no more.
    if (found != users_.end() && !found->second.watch) found->second.watch = std::move(watch);
  }
}

void ChangeFeed::ReadWatch(UserFeed* feed) {
  bool changed = false;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(feed->watch->from_watch.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // Its end, or anything but empty frames: a watch gone wrong.
    if (n <= 0 || std::any_of(buffer, buffer + n, [](char c) { return c != 0; })) {
      feed->watch->worker->Kill();
      feed->watch.reset();
      changed = true;  // what it missed, the panels fetch now
      break;
    }
    changed = true;
    feed->watch->ready = true;
  }
  if (changed) {
    for (auto& stream : feed->streams) stream->Post(EventStream::Due::kChange);
  }
}

void ChangeFeed::SendKeepalives() {
  for (auto& user : users_) {
    for (auto& stream : user.second.streams) {
      stream->Post(stream->Live() ? EventStream::Due::kComment : EventStream::Due::kEnd);
    }
  }
}

void ChangeFeed::Run() {
  Clock::time_point next_keepalive = Clock::now() + limits_.keepalive;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    StartMissingWatches(&lock);
    std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}};
    std::vector<std::string> watched;
    bool waiting_to_start = false;
    for (auto& user : users_) {
      waiting_to_start |= !user.second.watch;
      if (!user.second.watch) continue;
      fds.push_back({user.second.watch->from_watch.get(), POLLIN, 0});
      watched.push_back(user.first);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - Clock::now());
    if (waiting_to_start) wait = std::min(wait, limits_.watch_restart);
    lock.unlock();
    const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
    lock.lock();
    if (rc < 0 && errno != EINTR) break;
    uint64_t count;
    if (fds[0].revents != 0 && read(wake_.get(), &count, sizeof(count)) < 0) {
      // Nothing to read after all.
    }
    // The feeds polled may have gone meanwhile; they are looked up again.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto found = users_.find(watched[i - 1]);
      if (found != users_.end() && found->second.watch && found->second.watch->from_watch.get() == fds[i].fd) {
        ReadWatch(&found->second);
      }
    }
    if (Clock::now() >= next_keepalive) {
      SendKeepalives();
      next_keepalive = Clock::now() + limits_.keepalive;
    }
  }
  // Ending: the watches go with the feeds.
  users_.clear();
}

}  // namespace host
}  // namespace torq
