#include "serve/request_pool.h"

#include <utility>

namespace torq {
namespace host {

RequestPool::RequestPool(int threads, size_t max_queued, std::chrono::milliseconds queue_wait)
    : thread_count_(threads), max_queued_(max_queued), queue_wait_(queue_wait) {}

RequestPool::~RequestPool() {
  Close();
  Join();
}

void RequestPool::Start() {
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Work(); });
}

bool RequestPool::Enqueue(MHD_Connection* connection, RequestState* state, std::function<Reply()> run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || jobs_.size() >= max_queued_) return false;
    state->phase = RequestState::Phase::kRunning;
    MHD_suspend_connection(connection);
    jobs_.push_back(Job{connection, state, std::move(run), Clock::now()});
  }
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

void RequestPool::Work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool give_up = closed_ || Clock::now() - job.queued > queue_wait_;
    lock.unlock();
    job.state->reply = give_up ? Busy() : job.run();
    MHD_resume_connection(job.connection);
  }
}

}  // namespace host
}  // namespace torq
