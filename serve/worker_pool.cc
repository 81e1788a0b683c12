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

// How long a sound worker has to end by itself once its input is closed.
constexpr std::chrono::seconds kRetireWait{1};

class WorkerPool::Worker {
 public:
  Worker(torq::ChildProcess process, UniqueFd to_worker, UniqueFd from_worker)
      : process_(std::move(process)), to_worker_(std::move(to_worker)), from_worker_(std::move(from_worker)) {}
  // A sound worker is let go as a request child that answered is: it ends
  // by itself at the end of its input, and what a module started stays. One
  // that failed is ended with everything in its process group.
  ~Worker() {
    if (!sound_) return;
    to_worker_.Reset();
    const std::atomic<bool> never(false);
    ExitedCleanly(&process_, ChildClock::now() + kRetireWait, never);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Alive, and silent since its last reply: anything it said unasked would
  // be taken for the next request's reply.
  bool IsReady() {
    pollfd fd = {from_worker_.get(), POLLIN, 0};
    sound_ = poll(&fd, 1, 0) == 0 && !HasEnded(&process_);
    return sound_;
  }
  void MarkFailed() { sound_ = false; }

  // Sends the request frame and reads the reply frame, before the deadline.
  // False when the worker must be ended.
  bool Exchange(const std::string& frame, ChildClock::time_point deadline, const std::atomic<bool>& ending,
                size_t max_reply, char* marker, ChildReply* reply) {
    return ExchangeFrames(to_worker_.get(), from_worker_.get(), frame, deadline, ending, max_reply, marker, reply);
  }

  pid_t pid() const { return process_.pid(); }

  bool SetNonBlocking() { return torq::host::SetNonBlocking(to_worker_.get()) && torq::host::SetNonBlocking(from_worker_.get()); }

  ChildClock::time_point idle_since;
  uint64_t memory = 0;  // its own resident memory when it became idle

 private:
  bool sound_ = true;
  // Destroyed last: the worker sees the end of its input, then is ended.
  torq::ChildProcess process_;
  UniqueFd to_worker_;
  UniqueFd from_worker_;
};

WorkerPool::WorkerPool(std::string executable, std::string module_dir, const RunnerLimits& limits)
    : executable_(std::move(executable)), module_dir_(std::move(module_dir)), limits_(limits) {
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
  if (!answered || marker != kWorkerGoesOn) worker.reset();
  Give(request.user, std::move(worker));
  return torq::Status::OK();
}

torq::Status WorkerPool::Take(const std::string& user, std::unique_ptr<Worker>* worker,
                              std::vector<std::unique_ptr<Worker>>* ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A request that waits for its user's worker holds no place of others.
  const bool free = changed_.wait_for(lock, limits_.queue_wait, [this, &user] {
    return stopping_ || (users_[user].busy < limits_.workers_per_user && busy_ < limits_.max_children);
  });
  if (!free || stopping_) return torq::Status::Busy("every worker place is taken");
  UserWorkers& mine = users_[user];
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

void WorkerPool::Give(const std::string& user, std::unique_ptr<Worker> worker) {
  std::vector<std::unique_ptr<Worker>> ended;
  if (worker) worker->memory = PrivateResidentBytes(worker->pid());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UserWorkers& mine = users_[user];
    --mine.busy;
    --busy_;
    if (worker && !stopping_) {
      worker->idle_since = ChildClock::now();
      idle_memory_ += worker->memory;
      mine.idle.push_back(std::move(worker));
    } else {
      --live_;
    }
    // Other users emptied here are forgotten by the janitor.
    EndOverBudget(&ended);
    if (mine.busy == 0 && mine.idle.empty()) users_.erase(user);
  }
  changed_.notify_all();
  // The workers not kept go here, outside the lock.
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::Start(const std::string& user) {
  Pipe input, output;
  if (!MakePipe(&input) || !MakePipe(&output)) return nullptr;
  torq::ChildProcess process;
  if (!SpawnChild(executable_, {"run-worker", "--module-dir", module_dir_, "--user", user}, input.read_end.get(),
                  output.write_end.get(), &process)
           .ok()) {
    return nullptr;
  }
  auto worker = std::make_unique<Worker>(std::move(process), std::move(input.write_end), std::move(output.read_end));
  return worker->SetNonBlocking() ? std::move(worker) : nullptr;
}

void WorkerPool::EndIdleWorkers() {
  const auto period =
      std::max(std::chrono::milliseconds(10), std::min(limits_.idle_limit / 4, limits_.next_request_gap));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, period, [this] { return stopping_; })) {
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
    }
    EndOverBudget(&ended);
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
