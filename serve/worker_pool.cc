#include "serve/worker_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/host_errors.h"
#include "host/reply.h"
#include "serve/child_process.h"
#include "serve/frame.h"

namespace torq {
namespace host {

using torq::UniqueFd;

class WorkerPool::Worker {
 public:
  Worker(UniqueFd channel, std::unique_ptr<WorkerHandle> handle)
      : channel_(std::move(channel)), handle_(std::move(handle)) {}
  // A sound worker sees the end of its input and ends by itself; one that
  // failed is ended with everything it started.
  ~Worker() {
    channel_.Reset();
    if (!sound_) handle_->Kill();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Alive, and silent since its last reply: anything it said unasked would
  // be taken for the next request's reply. A worker that ended has closed
  // its end of the socket.
  bool IsReady() {
    pollfd fd = {channel_.get(), POLLIN, 0};
    sound_ = poll(&fd, 1, 0) == 0;
    return sound_;
  }
  void MarkFailed() { sound_ = false; }

  // Sends the request frame and reads the reply frame, before the deadline.
  // False when the worker must be ended.
  bool Exchange(const std::string& frame, ChildClock::time_point deadline, const std::atomic<bool>& ending,
                size_t max_reply, std::string* reply) {
    size_t written = 0;
    FrameReader reader(max_reply);
    char buffer[65536];
    for (;;) {
      const int wait_ms = MillisecondsUntil(deadline);
      if (wait_ms == 0 || ending) return false;
      const bool writing = written < frame.size();
      pollfd fd = {channel_.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      const int rc = poll(&fd, 1, wait_ms);
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      if (writing && (fd.revents & POLLOUT) != 0) {
        const ssize_t n = send(channel_.get(), frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      }
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(channel_.get(), buffer, sizeof(buffer));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      const FrameReader::State state = reader.Append(buffer, static_cast<size_t>(n));
      if (state == FrameReader::State::kBroken) return false;
      // A reply before the whole request is a worker gone wrong.
      if (state == FrameReader::State::kDone) {
        *reply = reader.TakePayload();
        return !writing || written == frame.size();
      }
    }
  }

  bool SetNonBlocking() { return torq::host::SetNonBlocking(channel_.get()); }

  ChildClock::time_point idle_since;

 private:
  bool sound_ = true;
  UniqueFd channel_;
  std::unique_ptr<WorkerHandle> handle_;
};

WorkerPool::WorkerPool(WorkerLauncher* launcher, const RunnerLimits& limits) : launcher_(launcher), limits_(limits) {
  janitor_ = std::thread([this] { EndIdleWorkers(); });
}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& user : users_) {
      for (auto& worker : user.second.idle) ended.push_back(std::move(worker));
    }
    users_.clear();
  }
  changed_.notify_all();
  janitor_.join();
}

torq::Status WorkerPool::Run(const ChildRequest& request, const std::atomic<bool>& ending, std::string* reply) {
  const ChildClock::time_point deadline = ChildClock::now() + limits_.time_limit;
  std::unique_ptr<Worker> worker;
  {
    std::vector<std::unique_ptr<Worker>> ended;
    torq::Status s = Take(request.user, &worker, &ended);
    if (!s.ok()) return s;
  }
  if (!worker) worker = Start(request.user);
  const std::string frame = EncodeFrame(EncodeChildRequest(request));
  std::string text;
  Json::Value parsed;
  const bool answered = worker && !frame.empty() &&
                        worker->Exchange(frame, deadline, ending, limits_.max_reply_bytes + 1, &text) &&
                        !text.empty() && ParseStrictJson(std::string_view(text).substr(1), &parsed) &&
                        IsReply(parsed);
  *reply = answered ? text.substr(1) : WriteReply(ErrorReply(kHostModuleFailed));
  if (worker && !answered) worker->MarkFailed();
  // With no workers to keep, each one serves a single request.
  if (!answered || text[0] != kWorkerGoesOn || limits_.workers_per_user == 0) worker.reset();
  Give(request.user, std::move(worker));
  return torq::Status::OK();
}

torq::Status WorkerPool::Take(const std::string& user, std::unique_ptr<Worker>* worker,
                              std::vector<std::unique_ptr<Worker>>* ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A request that waits for its user's worker holds no place of others.
  const bool free = changed_.wait_for(lock, limits_.queue_wait, [this, &user] {
    const bool user_free = limits_.workers_per_user == 0 || users_[user].busy < limits_.workers_per_user;
    return stopping_ || (user_free && busy_ < limits_.max_children);
  });
  if (!free || stopping_) return torq::Status::Busy("every worker place is taken");
  UserWorkers& mine = users_[user];
  ++mine.busy;
  ++busy_;
  while (!mine.idle.empty()) {
    std::unique_ptr<Worker> last = std::move(mine.idle.back());
    mine.idle.pop_back();
    if (last->IsReady()) {
      *worker = std::move(last);
      return torq::Status::OK();
    }
    --live_;
    ended->push_back(std::move(last));
  }
  if (live_ >= limits_.max_workers) {
    std::unique_ptr<Worker> oldest = TakeOldestIdle();
    if (oldest) {
      --live_;
      ended->push_back(std::move(oldest));
    }
  }
  ++live_;  // the worker about to start
  return torq::Status::OK();
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::TakeOldestIdle() {
  UserWorkers* owner = nullptr;
  for (auto& user : users_) {
    if (user.second.idle.empty()) continue;
    if (owner == nullptr || user.second.idle.front()->idle_since < owner->idle.front()->idle_since) {
      owner = &user.second;
    }
  }
  if (owner == nullptr) return nullptr;
  std::unique_ptr<Worker> oldest = std::move(owner->idle.front());
  owner->idle.erase(owner->idle.begin());
  return oldest;
}

void WorkerPool::Give(const std::string& user, std::unique_ptr<Worker> worker) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UserWorkers& mine = users_[user];
    --mine.busy;
    --busy_;
    if (worker && !stopping_) {
      worker->idle_since = ChildClock::now();
      mine.idle.push_back(std::move(worker));
    } else {
      --live_;
    }
    if (mine.busy == 0 && mine.idle.empty()) users_.erase(user);
  }
  changed_.notify_all();
  // A worker not kept goes here, outside the lock.
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::Start(const std::string& user) {
  UniqueFd channel;
  std::unique_ptr<WorkerHandle> handle;
  if (!launcher_->Launch(user, &channel, &handle).ok()) return nullptr;
  auto worker = std::make_unique<Worker>(std::move(channel), std::move(handle));
  if (worker->SetNonBlocking()) return worker;
  worker->MarkFailed();
  return nullptr;
}

void WorkerPool::EndIdleWorkers() {
  const auto period = std::max(std::chrono::milliseconds(10), limits_.idle_limit / 4);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, period, [this] { return stopping_; })) {
    std::vector<std::unique_ptr<Worker>> ended;
    const ChildClock::time_point now = ChildClock::now();
    for (auto& user : users_) {
      auto& idle = user.second.idle;
      // The idle workers unused the longest come first.
      while (!idle.empty() && now - idle.front()->idle_since >= limits_.idle_limit) {
        ended.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
        --live_;
      }
    }
    for (auto it = users_.begin(); it != users_.end();) {
      it = it->second.busy == 0 && it->second.idle.empty() ? users_.erase(it) : std::next(it);
    }
    lock.unlock();
    ended.clear();
    lock.lock();
  }
}

}  // namespace host
}  // namespace torq
