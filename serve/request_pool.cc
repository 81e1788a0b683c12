#include "serve/request_pool.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace torq {
namespace host {

RequestPool::RequestPool(int threads, size_t max_queued, std::chrono::milliseconds queue_wait)
    : thread_count_(threads),
      queue_wait_(queue_wait),
      jobs_(threads, max_queued, std::max<size_t>(1, max_queued / 2)) {}

RequestPool::~RequestPool() {
  Close();
  Join();
}

void RequestPool::Start() {
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Work(); });
}

bool RequestPool::Enqueue(const std::string& person, MHD_Connection* connection, RequestState* state,
                          std::function<Reply()> run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !jobs_.Push(person, Job{connection, state, std::move(run), Clock::now()})) return false;
    state->phase = RequestState::Phase::kRunning;
    MHD_suspend_connection(connection);
  }
  // One job more wants one thread: every idle one would find the same.
  changed_.notify_one();
  return true;
}

void RequestPool::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void RequestPool::Join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RequestPool::Answer(Job* job, bool give_up) {
  job->state->reply = give_up ? Busy() : job->run();
  MHD_resume_connection(job->connection);
}

// The thread that frees a place looks for the next job itself. Each thread
// that takes a job while more wait wakes one idle thread to look too (a
// freed place may have lifted the reserve that held one back), which
// wakes the next if it takes one: no idle thread wakes for nothing more
// than once a job.
void RequestPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::optional<std::pair<std::string, Job>> taken;
    changed_.wait(lock, [this, &taken] {
      if (closed_) return true;
      taken = jobs_.Pop();
      return taken.has_value();
    });
    if (closed_) break;
    if (jobs_.waiting() > 0) changed_.notify_one();
    const bool give_up = Clock::now() - taken->second.queued > queue_wait_;
    lock.unlock();
    Answer(&taken->second, give_up);
    lock.lock();
    jobs_.Done(taken->first);
  }
  std::deque<Job> left = jobs_.TakeAll();
  lock.unlock();
  for (Job& job : left) Answer(&job, true);
}

}  // namespace host
}  // namespace torq
