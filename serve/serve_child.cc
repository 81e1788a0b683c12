/*
 * Carries one request to another process and brings back its reply, through the worker pool when
 * there is one and otherwise in a child spawned for that request alone. EncodeChildRequest writes
 * the JSON text that goes into the request frame, and DecodeChildRequest reads such a text back.
 * On the way without a pool, Run must hold a place before RunChild starts a process, and the place
 * is given back when Run returns. ending_ is handed to both ways, so one flag stops both.
 */
#include "serve/serve_child.h"

#include <json/writer.h>

#include <vector>

#include "common/strict_json.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "serve/worker_pool.h"

namespace torq {
namespace host {

using Clock = ChildClock;

std::string EncodeChildRequest(const ChildRequest& request) {
  Json::Value doc(Json::objectValue);
  doc["api"] = request.api;
  doc["version"] = request.version;
  doc["method"] = request.method;
  doc["user"] = request.user;
  doc["params"] = request.params;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // The module must see the very bytes the client sent, valid UTF-8 or not.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, doc);
}

// The type checks come before the first assignment, so `request` is left untouched on failure.
torq::Status DecodeChildRequest(const std::string& text, ChildRequest* request) {
  Json::Value doc;
  torq::StrictJsonOptions options;
  options.raw_bytes_in_strings = true;
  if (!torq::ReadStrictJson(text, &doc, options) || !doc.isObject()) {
    return torq::Status::InvalidArgument("the request is not a JSON object");
  }
  // A missing member reads as null here and fails its type test, so absence and a wrong type are
  // one case. isInt also turns away a number that does not fit, such as 3000000000.
  if (!doc["api"].isString() || !doc["version"].isInt() || !doc["method"].isString() || !doc["user"].isString() ||
      !doc["params"].isObject()) {
    return torq::Status::InvalidArgument("the request lacks a member or has one of another type");
  }
  request->api = doc["api"].asString();
  request->version = doc["version"].asInt();
  request->method = doc["method"].asString();
  request->user = doc["user"].asString();
  request->params = doc["params"];
  return torq::Status::OK();
}

RequestRunner::RequestRunner(std::string executable, std::string module_dir, RunnerLimits limits)
    : executable_(std::move(executable)), module_dir_(std::move(module_dir)), limits_(limits) {
  own_launcher_ = ChildWorkerLauncher(executable_, module_dir_);
  launcher_ = own_launcher_.get();
  if (limits_.workers_per_user > 0) pool_ = std::make_unique<WorkerPool>(launcher_, limits_);
}

// This way makes a pool whatever workers_per_user says, so RunChild, which would need executable_,
// is not reached.
RequestRunner::RequestRunner(WorkerLauncher* launcher, RunnerLimits limits)
    : limits_(limits), launcher_(launcher), pool_(std::make_unique<WorkerPool>(launcher, limits_)) {}

RequestRunner::~RequestRunner() = default;

// Made only after AcquirePlace has succeeded, since the destructor lowers running_
// unconditionally. A copy would lower it twice.
class RequestRunner::Place {
 public:
  explicit Place(RequestRunner* runner) : runner_(runner) {}
  ~Place() { runner_->ReleasePlace(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  RequestRunner* runner_;
};

torq::Status RequestRunner::Run(const ChildRequest& request, ChildReply* reply) {
  if (pool_) return pool_->Run(request, ending_, reply);
  if (!AcquirePlace()) return torq::Status::Busy("every child place is taken");
  Place place(this);
  *reply = RunChild(request);
  return torq::Status::OK();
}

torq::Status RequestRunner::Run(const ChildRequest& request, Json::Value* reply) {
  ChildReply child_reply;
  torq::Status s = Run(request, &child_reply);
  std::string text;
  if (s.ok()) s = child_reply.ReadText(&text);
  if (s.ok() && !torq::ReadStrictJson(text, reply)) return torq::Status::Corruption("a reply that is not JSON");
  return s;
}

bool RequestRunner::AcquirePlace() {
  std::unique_lock<std::mutex> lock(mutex_);
  // With max_children at 8 and 8 running, a caller sleeps until running_ drops to 7 or queue_wait
  // is over. The condition is tested once more at the timeout, so a place freed at the last moment
  // still counts.
  if (!place_freed_.wait_for(lock, limits_.queue_wait, [this] { return running_ < limits_.max_children; })) {
    return false;
  }
  ++running_;
  return true;
}

void RequestRunner::ReleasePlace() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  place_freed_.notify_one();
}

ChildReply RequestRunner::RunChild(const ChildRequest& request) {
  Pipe input, output;
  torq::ChildProcess child;
  if (!MakePipe(&input) || !MakePipe(&output) ||
      !SpawnChild(executable_, {"run-request", "--module-dir", module_dir_}, input.read_end.get(),
                  output.write_end.get(), &child)
           .ok()) {
    return ChildReply::Error(kHostModuleFailed);
  }
  // The parent's copies of the child's ends must go: while this process held the output's write
  // end, the child's death would not show as end of file.
  input.read_end.Reset();
  output.write_end.Reset();
  const Clock::time_point deadline = Clock::now() + limits_.time_limit;
  ChildReply reply;
  char marker = 0;
  // One deadline covers both the exchange and the exit. A whole reply is not enough: the marker
  // must be kWorkerEnds, and the child must then exit cleanly, or the reply is dropped for the
  // error.
  if (!SetNonBlocking(input.write_end.get()) || !SetNonBlocking(output.read_end.get()) ||
      !ExchangeFrames(input.write_end.get(), output.read_end.get(), EncodeFrame(EncodeChildRequest(request)),
                      deadline, ending_, limits_.max_reply_bytes, &marker, &reply) ||
      marker != kWorkerEnds || !ExitedCleanly(&child, deadline, ending_)) {
    return ChildReply::Error(kHostModuleFailed);
  }
  return reply;
}

}  // namespace host
}  // namespace torq
