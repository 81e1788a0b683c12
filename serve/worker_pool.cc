#include "serve/worker_pool.h"

#include <poll.h>

#include <algorithm>

#include "host/host_errors.h"
#include "serve/frame.h"
#include "serve/machine_size.h"
#include "serve/request_process.h"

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

  // Sends the request frame and reads the reply frame, before the deadline,
  // both on the worker's one socket. False when the worker must be ended.
  bool Exchange(const std::string& frame, ChildClock::time_point deadline, const std::atomic<bool>& ending,
                size_t max_reply, char* marker, ChildReply* reply) {
    return ExchangeFrames(channel_.get(), channel_.get(), frame, deadline, ending, max_reply, marker, reply);
  }

  pid_t pid() const { return handle_->pid(); }

  bool SetNonBlocking() { return torq::host::SetNonBlocking(channel_.get()); }

  // Its own resident memory, read from /proc at `measured_at`.
  void Measure(ChildClock::time_point now) {
    memory = PrivateResidentBytes(pid());
    measured_at = now;
  }

  ChildClock::time_point idle_since;
  uint64_t memory = 0;
  ChildClock::time_point measured_at;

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
      user.second.idle.clear();
      user.second.freed.notify_all();
    }
  }
  stopping_changed_.notify_all();
  janitor_.join();
}

torq::Status WorkerPool::Run(const ChildRequest& request, const std::atomic<bool>& ending, ChildReply* reply) {
  const ChildClock::time_point deadline = ChildClock::now() + limits_.time_limit;
  std::unique_ptr<Worker> worker;
  {
    std::vector<std::unique_ptr<Worker>> ended;
    torq::Status s = Take(request.user, &worker, &ended);
    if (!s.ok()) return s;
  }
  if (!worker) worker = Start(request.user);
  const std::string frame = EncodeFrame(EncodeChildRequest(request));
  char marker = 0;
  const bool answered = worker && !frame.empty() &&
                        worker->Exchange(frame, deadline, ending, limits_.max_reply_bytes, &marker, reply);
  if (!answered) *reply = ChildReply::Error(kHostModuleFailed);
  if (worker && !answered) worker->MarkFailed();
  // With no workers to keep, each one serves a single request.
  if (!answered || marker != kWorkerGoesOn || limits_.workers_per_user == 0) worker.reset();
  Give(request.user, std::move(worker));
  return torq::Status::OK();
}

torq::Status WorkerPool::Take(const std::string& user, std::unique_ptr<Worker>* worker,
                              std::vector<std::unique_ptr<Worker>>* ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  UserWorkers& mine = users_[user];
  // A request that waits for its user's worker holds no place of others.
  ++mine.waiting;
  ++waiting_;
  const bool free =
      mine.freed.wait_for(lock, limits_.queue_wait, [this, &mine] { return stopping_ || MayTakeAPlace(mine); });
  --mine.waiting;
  --waiting_;
  if (!free || stopping_) {
    if (mine.Unused()) users_.erase(user);
    return torq::Status::Busy("every worker place is taken");
  }
  ++mine.busy;
  ++busy_;
  while (!mine.idle.empty()) {
    std::unique_ptr<Worker> last = std::move(mine.idle.back());
    mine.idle.pop_back();
    idle_memory_ -= last->memory;
    if (last->IsReady()) {
      *worker = std::move(last);
      return torq::Status::OK();
    }
    --live_;
    ended->push_back(std::move(last));
  }
  if (live_ >= limits_.max_workers) {
    std::unique_ptr<Worker> oldest = TakeOldestIdle(ChildClock::time_point::max());
    if (oldest) {
      --live_;
      ended->push_back(std::move(oldest));
    }
  }
  ++live_;  // the worker about to start
  return torq::Status::OK();
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::TakeOldestIdle(ChildClock::time_point idle_before) {
  UserWorkers* owner = nullptr;
  for (auto& user : users_) {
    if (user.second.idle.empty() || user.second.idle.front()->idle_since >= idle_before) continue;
    if (owner == nullptr || user.second.idle.front()->idle_since < owner->idle.front()->idle_since) {
      owner = &user.second;
    }
  }
  if (owner == nullptr) return nullptr;
  std::unique_ptr<Worker> oldest = std::move(owner->idle.front());
  owner->idle.erase(owner->idle.begin());
  idle_memory_ -= oldest->memory;
  return oldest;
}

void WorkerPool::EndOverBudget(std::vector<std::unique_ptr<Worker>>* ended) {
  const ChildClock::time_point idle_before = ChildClock::now() - limits_.next_request_gap;
  while (idle_memory_ > limits_.idle_worker_memory) {
    std::unique_ptr<Worker> oldest = TakeOldestIdle(idle_before);
    if (!oldest) return;  // the rest may serve the next request of their user
    --live_;
    ended->push_back(std::move(oldest));
  }
}

// Reading /proc costs a busy worker's every reply a noticeable share, so a
// worker is measured on its way back at most once in `next_request_gap`;
// the janitor measures again an idle one that served since, before the
// budget may end it.
void WorkerPool::Give(const std::string& user, std::unique_ptr<Worker> worker) {
  std::vector<std::unique_ptr<Worker>> ended;
  const ChildClock::time_point now = ChildClock::now();
  if (worker && now - worker->measured_at >= limits_.next_request_gap) worker->Measure(now);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UserWorkers& mine = users_[user];
    --mine.busy;
    --busy_;
    if (worker && !stopping_) {
      worker->idle_since = now;
      idle_memory_ += worker->memory;
      mine.idle.push_back(std::move(worker));
    } else {
      --live_;
    }
    // Other users emptied here are forgotten by the janitor.
    EndOverBudget(&ended);
    // The place freed goes to one waiting request, of this user first.
    UserWorkers* next = mine.waiting > 0 ? &mine : NextToWake();
    if (next != nullptr) next->freed.notify_one();
    if (mine.Unused()) users_.erase(user);
  }
  // The workers not kept go here, outside the lock.
}

void WorkerPool::MeasureServedSinceMeasured(std::vector<std::unique_ptr<Worker>>* idle, ChildClock::time_point now) {
  for (std::unique_ptr<Worker>& worker : *idle) {
    if (worker->measured_at >= worker->idle_since) continue;
    idle_memory_ -= worker->memory;
    worker->Measure(now);
    idle_memory_ += worker->memory;
  }
}

bool WorkerPool::MayTakeAPlace(const UserWorkers& user) const {
  const bool share_free = limits_.workers_per_user == 0 || user.busy < limits_.workers_per_user;
  return share_free && busy_ < limits_.max_children;
}

WorkerPool::UserWorkers* WorkerPool::NextToWake() {
  if (waiting_ == 0) return nullptr;
  for (auto& user : users_) {
    if (user.second.waiting > 0 && MayTakeAPlace(user.second)) return &user.second;
  }
  return nullptr;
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
  const auto period =
      std::max(std::chrono::milliseconds(10), std::min(limits_.idle_limit / 4, limits_.next_request_gap));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_changed_.wait_for(lock, period, [this] { return stopping_; })) {
    std::vector<std::unique_ptr<Worker>> ended;
    const ChildClock::time_point now = ChildClock::now();
    for (auto& user : users_) {
      auto& idle = user.second.idle;
      // The idle workers unused the longest come first.
      while (!idle.empty() && now - idle.front()->idle_since >= limits_.idle_limit) {
        idle_memory_ -= idle.front()->memory;
        ended.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
        --live_;
      }
      MeasureServedSinceMeasured(&idle, now);
    }
    EndOverBudget(&ended);
    for (auto it = users_.begin(); it != users_.end();) {
      it = it->second.Unused() ? users_.erase(it) : std::next(it);
    }
    lock.unlock();
    ended.clear();
    lock.lock();
  }
}

}  // namespace host
}  // namespace torq
