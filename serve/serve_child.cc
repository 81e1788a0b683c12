#include "serve/serve_child.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "host/host_errors.h"
#include "host/reply.h"
#include "common/unique_fd.h"

namespace TORQ {

using torq::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

bool ParseStrictJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// A reply as the host writes it, and nothing else.
bool IsReply(const Json::Value& reply) {
  if (!reply.isObject() || !reply["success"].isBool()) return false;
  if (reply["success"].asBool()) return reply.isMember("data");
  return reply["error"].isObject() && reply["error"]["code"].isInt();
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends numbered above the child's standard descriptors and its reply
// descriptor, so that placing one there never meets another.
bool MakePipe(Pipe* pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pipe->read_end = UniqueFd(fcntl(read_end.get(), F_DUPFD_CLOEXEC, kChildReplyFd + 1));
  pipe->write_end = UniqueFd(fcntl(write_end.get(), F_DUPFD_CLOEXEC, kChildReplyFd + 1));
  return pipe->read_end.valid() && pipe->write_end.valid();
}

// A started child, in a process group of its own. Whatever happens to the
// request, the child and anything it started are ended and the child is
// reaped before this object goes.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (reaped_) return;
    Kill();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Kill() {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }

  // True when the child exited with status 0 before the deadline.
  bool ExitedCleanly(Clock::time_point deadline, const std::atomic<bool>& ending) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (done < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline || ending) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The child gets the request pipe as its input and the reply pipe as
  // kChildReplyFd; what modules print goes to the server's error output
  // with the child's log lines. Every other descriptor is closed, whatever
  // flags it carries.
  bool Prepare(int request_fd, int reply_fd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawn_file_actions_adddup2(&actions_, request_fd, STDIN_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, reply_fd, kChildReplyFd) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, kChildReplyFd + 1) == 0 &&
           posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETPGROUP) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Never long: the wait is cut short when the server stops.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 100));
}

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
    : executable_(std::move(executable)), module_dir_(std::move(module_dir)), limits_(limits) {}

class RequestRunner::Place {
 public:
  explicit Place(RequestRunner* runner) : runner_(runner) {}
  ~Place() { runner_->ReleasePlace(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  RequestRunner* runner_;
};

torq::Status RequestRunner::Run(const ChildRequest& request, Json::Value* reply) {
  if (!AcquirePlace()) return torq::Status::Busy("every child place is taken");
  Place place(this);
  *reply = RunChild(request);
  return torq::Status::OK();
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

Json::Value RequestRunner::RunChild(const ChildRequest& request) {
  const Json::Value failed = ErrorReply(kHostModuleFailed);
  Pipe input, output;
  SpawnSettings settings;
  if (!MakePipe(&input) || !MakePipe(&output) ||
      !settings.Prepare(input.read_end.get(), output.write_end.get())) {
    return failed;
  }
  std::vector<std::string> words = {"torq-webapi", "run-request", "--module-dir", module_dir_};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, executable_.c_str(), settings.actions(), settings.attr(), argv.data(), environ) != 0) {
    return failed;
  }
  ChildProcess child(pid);
  input.read_end.Reset();
  output.write_end.Reset();
  const Clock::time_point deadline = Clock::now() + limits_.time_limit;
  std::string text;
  if (!Exchange(std::move(input.write_end), output.read_end, EncodeChildRequest(request), deadline, ending_,
                limits_.max_reply_bytes, &text)) {
    return failed;
  }
  Json::Value reply;
  if (!child.ExitedCleanly(deadline, ending_) || !ParseStrictJson(text, &reply) || !IsReply(reply)) return failed;
  return reply;
}

}  // namespace TORQ
