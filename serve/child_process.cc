#include "serve/child_process.h"

#include <fcntl.h>
#include <json/reader.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace torq {
namespace host {

namespace {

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

}  // namespace

bool ParseStrictJson(std::string_view text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

bool IsReply(const Json::Value& reply) {
  if (!reply.isObject() || !reply["success"].isBool()) return false;
  if (reply["success"].asBool()) return reply.isMember("data");
  return reply["error"].isObject() && reply["error"]["code"].isInt();
}

bool MakePipe(Pipe* pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  torq::UniqueFd read_end(fds[0]), write_end(fds[1]);
  pipe->read_end = torq::UniqueFd(fcntl(read_end.get(), F_DUPFD_CLOEXEC, kChildReplyFd + 1));
  pipe->write_end = torq::UniqueFd(fcntl(write_end.get(), F_DUPFD_CLOEXEC, kChildReplyFd + 1));
  return pipe->read_end.valid() && pipe->write_end.valid();
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int MillisecondsUntil(ChildClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 100));
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  Kill();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::Kill() {
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

bool ChildProcess::ExitedCleanly(ChildClock::time_point deadline, const std::atomic<bool>& ending) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done < 0 && errno != EINTR) return false;
    if (ChildClock::now() >= deadline || ending) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool ChildProcess::HasEnded() {
  if (reaped_) return true;
  int status = 0;
  reaped_ = waitpid(pid_, &status, WNOHANG) == pid_;
  return reaped_;
}

bool SpawnChild(const std::string& executable, std::vector<std::string> words, int request_fd, int reply_fd,
                pid_t* pid) {
  SpawnSettings settings;
  if (!settings.Prepare(request_fd, reply_fd)) return false;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  return posix_spawn(pid, executable.c_str(), settings.actions(), settings.attr(), argv.data(), environ) == 0;
}

}  // namespace host
}  // namespace torq
