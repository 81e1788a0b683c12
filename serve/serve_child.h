// Runs each request of `serve` in a child process of its own: the module
// switches the process's identity for good, so no two requests may share
// one. The child is this very program, started afresh (`run-request`); it
// reads the request as one JSON document on its standard input and writes
// the reply on descriptor kChildReplyFd, apart from anything a module
// prints.
#ifndef TORQ_SERVE_SERVE_CHILD_H_
#define TORQ_SERVE_SERVE_CHILD_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/status.h"

namespace TORQ {

constexpr int kChildReplyFd = 3;

struct ChildRequest {
  std::string api;
  int version = 0;
  std::string method;
  std::string user;
  Json::Value params{Json::objectValue};
};

// {"api":…,"version":…,"method":…,"user":…,"params":{…}}
std::string EncodeChildRequest(const ChildRequest& request);
// The document above, each member of its type; params an object.
torq::Status DecodeChildRequest(const std::string& text, ChildRequest* request);

struct RunnerLimits {
  std::chrono::milliseconds time_limit{10000};  // for one child, start to reply
  int max_children = 8;                         // running at once
  std::chrono::milliseconds queue_wait{5000};   // for a free place among them
  size_t max_reply_bytes = 16u << 20;
};

class RequestRunner {
 public:
  RequestRunner(std::string executable, std::string module_dir, RunnerLimits limits);
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // The child's reply. A child that cannot be started, dies, overruns the
  // time limit or answers something else than a reply is ended and reaped,
  // and the reply is error 1000. Busy when no place came free in time.
  torq::Status Run(const ChildRequest& request, Json::Value* reply);
  // Ends the running children at once (their requests answer 1000) and
  // any that start later: the server is stopping.
  void EndAll() { ending_ = true; }

 private:
  class Place;  // one running child's share of max_children, while it lives
  bool AcquirePlace();
  void ReleasePlace();
  Json::Value RunChild(const ChildRequest& request);

  const std::string executable_;
  const std::string module_dir_;
  const RunnerLimits limits_;
  std::mutex mutex_;
  std::condition_variable place_freed_;
  int running_ = 0;
  std::atomic<bool> ending_{false};
};

}  // namespace TORQ

#endif  // TORQ_SERVE_SERVE_CHILD_H_
