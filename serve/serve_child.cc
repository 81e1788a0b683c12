#include "serve/serve_child.h"

#include <json/writer.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/unique_fd.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "serve/worker_pool.h"

namespace torq {
namespace host {

using torq::UniqueFd;

namespace {

using Clock = ChildClock;

// Feeds the request to the child while collecting its output, until the
// child closes its output. False on a deadline passed, an output too large
// or a failed read.
bool Exchange(UniqueFd to_child, const UniqueFd& from_child, const std::string& request,
              Clock::time_point deadline, const std::atomic<bool>& ending, size_t max_output, std::string* output) {
  if (!SetNonBlocking(to_child.get()) || !SetNonBlocking(from_child.get())) return false;
  size_t written = 0;
  char buffer[16384];
  for (;;) {
    const int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms == 0 || ending) return false;
    pollfd fds[2] = {{from_child.get(), POLLIN, 0}, {to_child.get(), POLLOUT, 0}};
    const int rc = poll(fds, to_child.valid() ? 2 : 1, wait_ms);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    if (to_child.valid() && fds[1].revents != 0) {
      const ssize_t n = write(to_child.get(), request.data() + written, request.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that stopped reading has said what it will say: read on.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.size()) to_child.Reset();
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(from_child.get(), buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;
    output->append(buffer, static_cast<size_t>(n));
    if (output->size() > max_output) return false;
  }
}

}  // namespace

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

torq::Status DecodeChildRequest(const std::string& text, ChildRequest* request) {
  Json::Value doc;
  if (!ParseStrictJson(text, &doc) || !doc.isObject()) {
    return torq::Status::InvalidArgument("the request is not a JSON object");
  }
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
  if (limits_.workers_per_user > 0) {
    own_launcher_ = ChildWorkerLauncher(executable_, module_dir_);
    pool_ = std::make_unique<WorkerPool>(own_launcher_.get(), limits_);
  }
}

RequestRunner::RequestRunner(WorkerLauncher* launcher, RunnerLimits limits)
    : limits_(limits), pool_(std::make_unique<WorkerPool>(launcher, limits_)) {}

RequestRunner::~RequestRunner() = default;

class RequestRunner::Place {
 public:
  explicit Place(RequestRunner* runner) : runner_(runner) {}
  ~Place() { runner_->ReleasePlace(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  RequestRunner* runner_;
};

torq::Status RequestRunner::Run(const ChildRequest& request, std::string* reply) {
  if (pool_) return pool_->Run(request, ending_, reply);
  if (!AcquirePlace()) return torq::Status::Busy("every child place is taken");
  Place place(this);
  *reply = RunChild(request);
  return torq::Status::OK();
}

torq::Status RequestRunner::Run(const ChildRequest& request, Json::Value* reply) {
  std::string text;
  torq::Status s = Run(request, &text);
  if (s.ok() && !ParseStrictJson(text, reply)) return torq::Status::Corruption("a reply that is not JSON");
  return s;
}

bool RequestRunner::AcquirePlace() {
  std::unique_lock<std::mutex> lock(mutex_);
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

std::string RequestRunner::RunChild(const ChildRequest& request) {
  const std::string failed = WriteReply(ErrorReply(kHostModuleFailed));
  Pipe input, output;
  torq::ChildProcess child;
  if (!MakePipe(&input) || !MakePipe(&output) ||
      !SpawnChild(executable_, {"run-request", "--module-dir", module_dir_}, input.read_end.get(),
                  output.write_end.get(), &child)
           .ok()) {
    return failed;
  }
  input.read_end.Reset();
  output.write_end.Reset();
  const Clock::time_point deadline = Clock::now() + limits_.time_limit;
  std::string text;
  if (!Exchange(std::move(input.write_end), output.read_end, EncodeChildRequest(request), deadline, ending_,
                limits_.max_reply_bytes, &text)) {
    return failed;
  }
  Json::Value reply;
  if (!ExitedCleanly(&child, deadline, ending_) || !ParseStrictJson(text, &reply) || !IsReply(reply)) return failed;
  // The reply line as the child wrote it, without its line end.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace host
}  // namespace torq
