// Runs the requests of `serve` in processes of their users: the module
// switches the process's identity for good, so no two users may share one.
// By default each user has a pool of workers (`run-worker`, see
// worker_pool.h); with no workers, each request runs in a child of its own,
// this very program started afresh (`run-request`). Both read request
// frames on standard input and write reply frames on kChildReplyFd
// (frame.h), apart from anything a module prints.
#ifndef TORQ_SERVE_SERVE_CHILD_H_
#define TORQ_SERVE_SERVE_CHILD_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/status.h"
#include "host/call_args.h"
#include "serve/child_reply.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "serve/serve_defaults.h"

namespace torq {
namespace host {

class WorkerLauncher;
class WorkerPool;

// The one request that is not a module's: the worker becomes the watch of
// its user's store (torq-store-watch) on the same channel. The server
// sends it; a client's request that names this API is refused.
constexpr char kWatchStoreApi[] = "torq.serve.watch-store";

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
  std::chrono::milliseconds time_limit{std::chrono::seconds(kDefaultRequestTimeoutSeconds)};  // start to reply
  int max_children = 8;                         // requests running at once, of all users: the processors
  std::chrono::milliseconds queue_wait{5000};   // for a free place among them
  size_t max_reply_bytes = kMaxFramePayload;     // passed on as it comes, held in a file when large
  int workers_per_user = kDefaultWorkersPerUser;  // 0: a child for each request
  int max_workers = 1024;                       // of all users, idle ones too
  std::chrono::milliseconds idle_limit{std::chrono::minutes(5)};  // before an idle worker ends
  // Idle workers are kept while their memory (resident, their own) stays
  // within this; past it, those unused the longest end, but never one that
  // served a request within `next_request_gap`: a client's next request,
  // which follows at once (a panel asks three things), finds it.
  uint64_t idle_worker_memory = 256u << 20;
  std::chrono::milliseconds next_request_gap{1000};
};

class RequestRunner {
 public:
  RequestRunner(std::string executable, std::string module_dir, RunnerLimits limits);
  // Every request runs in a worker that `launcher` (which outlives the
  // runner) starts; with no workers per user, each one serves one request.
  RequestRunner(WorkerLauncher* launcher, RunnerLimits limits);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // The reply of the request's process. A process that cannot be started,
  // dies, overruns the time limit or answers something else than a reply
  // is ended and reaped, and the reply is error 1000. Busy when no place
  // (or no worker of the user) came free in time.
  // The reply as the host writes it (one JSON text, checked to be a reply).
  torq::Status Run(const ChildRequest& request, ChildReply* reply);
  // The same, parsed.
  torq::Status Run(const ChildRequest& request, Json::Value* reply);
  // Ends the running children at once (their requests answer 1000) and
  // any that start later: the server is stopping.
  void EndAll() { ending_ = true; }
  // What starts the users' workers, also for the watches of their stores.
  WorkerLauncher* launcher() const { return launcher_; }

 private:
  class Place;  // one running child's share of max_children, while it lives
  bool AcquirePlace();
  void ReleasePlace();
  ChildReply RunChild(const ChildRequest& request);

  const std::string executable_;
  const std::string module_dir_;
  const RunnerLimits limits_;
  std::mutex mutex_;
  std::condition_variable place_freed_;
  int running_ = 0;
  std::atomic<bool> ending_{false};
  std::unique_ptr<WorkerLauncher> own_launcher_;
  WorkerLauncher* launcher_ = nullptr;
  std::unique_ptr<WorkerPool> pool_;  // null: a child for each request
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_CHILD_H_
