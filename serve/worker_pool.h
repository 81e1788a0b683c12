// Each user's pool of `run-worker` processes for `serve`: a request of a
// user goes to an idle worker of that user, or to one started for it, and
// never to another user's. A worker that overruns the time limit, dies or
// answers anything but one reply frame (checked as it arrives) is ended and its request answered
// 1000; the next request starts a new one. Idle workers end after a while,
// and those unused the longest sooner while the idle ones' memory is past
// its budget.
#ifndef TORQ_SERVE_WORKER_POOL_H_
#define TORQ_SERVE_WORKER_POOL_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "serve/serve_child.h"
#include "serve/worker_launcher.h"

namespace torq {
namespace host {

class WorkerPool {
 public:
  // Starts the thread that ends idle workers; `launcher` outlives the pool.
  WorkerPool(WorkerLauncher* launcher, const RunnerLimits& limits);
  // Ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The reply text of a worker of the request's user, checked to be a
  // reply. Busy when the user's workers, or the places of all, stayed all
  // taken for the queue wait.
  torq::Status Run(const ChildRequest& request, const std::atomic<bool>& ending, ChildReply* reply);

 private:
  class Worker;
  struct UserWorkers {
    std::vector<std::unique_ptr<Worker>> idle;  // the last one used last
    int busy = 0;
    int waiting = 0;  // requests in Take for a place; the entry stays while any wait
    std::condition_variable freed;  // a place these requests may take came free
    bool Unused() const { return busy == 0 && waiting == 0 && idle.empty(); }
  };

  // An idle worker of the user, null when one must be started; workers to
  // end, outside the lock, are added to `ended`.
  torq::Status Take(const std::string& user, std::unique_ptr<Worker>* worker,
                    std::vector<std::unique_ptr<Worker>>* ended);
  void Give(const std::string& user, std::unique_ptr<Worker> worker);
  // Whether a request of this user may take a place now.
  bool MayTakeAPlace(const UserWorkers& user) const;
  // A user whose waiting request may take a place now, null when none.
  UserWorkers* NextToWake();
  // The idle worker unused the longest, of any user, if it is idle since
  // before `idle_before`: it makes room.
  std::unique_ptr<Worker> TakeOldestIdle(ChildClock::time_point idle_before);
  // Takes the idle workers unused the longest into `ended` while the idle
  // ones hold more memory than their budget.
  void EndOverBudget(std::vector<std::unique_ptr<Worker>>* ended);
  // Measures anew the idle workers that served a request since they were
  // last measured, keeping the idle total true.
  void MeasureServedSinceMeasured(std::vector<std::unique_ptr<Worker>>* idle, ChildClock::time_point now);
  std::unique_ptr<Worker> Start(const std::string& user);
  void EndIdleWorkers();

  WorkerLauncher* const launcher_;
  const RunnerLimits limits_;
  std::mutex mutex_;
  std::condition_variable stopping_changed_;  // for the janitor
  std::map<std::string, UserWorkers> users_;
  int live_ = 0;  // idle and busy, of every user
  int busy_ = 0;  // serving a request, of every user: at most max_children
  int waiting_ = 0;  // requests in Take, of every user
  uint64_t idle_memory_ = 0;  // of the idle workers, as each became idle
  bool stopping_ = false;
  std::thread janitor_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_WORKER_POOL_H_
