// Threads that answer the requests whose answer takes long. Such a
// request's connection is suspended, and a thread of the pool runs it
// while the HTTP library serves the others. The threads are places shared
// fairly between the people asking (see fair_queue.h): one person's heavy
// requests never keep another's waiting for all of them.
#ifndef TORQ_SERVE_REQUEST_POOL_H_
#define TORQ_SERVE_REQUEST_POOL_H_

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/fair_queue.h"
#include "serve/http_reply.h"
#include "serve/http_request.h"

namespace torq {
namespace host {

class RequestPool {
 public:
  // A job that waited longer than `queue_wait` for a thread is answered
  // busy; more than `max_queued` waiting, or more than half of them for one
  // person, are refused.
  RequestPool(int threads, size_t max_queued, std::chrono::milliseconds queue_wait);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void Start();
  // Suspends the connection until a thread has put the reply of `run` in
  // `state` and resumed it. False, and nothing suspended, when the queue
  // is full or the pool closed.
  // `person` is whom the request counts for.
  bool Enqueue(const std::string& person, MHD_Connection* connection, RequestState* state, std::function<Reply()> run);
  // No job is run any more: those left are answered busy.
  void Close();
  // Waits for the threads, once closed.
  void Join();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    MHD_Connection* connection;
    RequestState* state;
    std::function<Reply()> run;
    Clock::time_point queued;
  };

  void Work();
  static void Answer(Job* job, bool give_up);

  const int thread_count_;
  const std::chrono::milliseconds queue_wait_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a job queued, or the pool closed
  bool closed_ = false;
  FairQueue<Job> jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_REQUEST_POOL_H_
