#include "login/pam_authenticator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"
#include "login/pam_check_protocol.h"

namespace torq {
namespace login {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

Status ErrnoStatus(const std::string& what) { return Status::IOError(what + ": " + std::strerror(errno)); }

// The helper's standard input is the socket, its output goes nowhere, and
// nothing else of ours reaches it. It leads a process group of its own, so
// that a timeout kills whatever PAM started, too.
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

  bool Prepare(int request_fd) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawn_file_actions_adddup2(&actions_, request_fd, STDIN_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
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

// A started helper; unless it was waited for to its end, it is killed with
// its process group and reaped when this goes.
class Helper {
 public:
  explicit Helper(pid_t pid) : pid_(pid) {}
  ~Helper() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Its wait status, once it ends before `deadline`.
  Status Wait(Deadline deadline, int* wait_status) {
    // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd.valid()) return ErrnoStatus("cannot watch the PAM helper");
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Busy("the PAM helper took too long");
      pollfd watch{pidfd.get(), POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno != EINTR) return ErrnoStatus("cannot watch the PAM helper");
      if (ready > 0) break;
    }
    pid_t reaped;
    while ((reaped = waitpid(pid_, wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid_) return ErrnoStatus("cannot reap the PAM helper");
    pid_ = 0;
    return Status::OK();
  }

 private:
  pid_t pid_;
};

// USER NUL PEER NUL PASSWORD, in one message, straight from the caller's
// buffers: no copy of the password is made here.
Status SendRequest(int fd, const std::string& user, const Secret& password, const std::string& peer) {
  char nul = '\0';
  iovec parts[] = {{const_cast<char*>(user.data()), user.size()},
                   {&nul, 1},
                   {const_cast<char*>(peer.data()), peer.size()},
                   {&nul, 1},
                   {const_cast<char*>(password.view().data()), password.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = sizeof parts / sizeof parts[0];
  const size_t total = user.size() + peer.size() + password.size() + 2;
  // Far smaller than a socket's buffer: never blocks.
  const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return ErrnoStatus("cannot hand the PAM helper its request");
  if (static_cast<size_t>(sent) != total) return Status::IOError("the PAM helper's request was cut short");
  return Status::OK();
}

Status OutcomeOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return Status::IOError("the PAM helper died of signal " + std::to_string(WTERMSIG(wait_status)));
  }
  switch (WEXITSTATUS(wait_status)) {
    case kPamAccepted:
      return Status::OK();
    case kPamWrongCredentials:
      return Status::PermissionDenied("unknown user or wrong password");
    case kPamAccountRefused:
      return Status::PermissionDenied("account locked, expired or needing a new password");
    case kPamUserRefused:
      return Status::PermissionDenied("PAM changed the user, or the account has uid 0");
    default:
      return Status::IOError("the PAM helper failed with code " + std::to_string(WEXITSTATUS(wait_status)));
  }
}

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

Status PamHelperBesideSelf(std::string* path) {
  std::vector<char> self(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", self.data(), PATH_MAX);
  if (n <= 0) return ErrnoStatus("cannot tell where this program is");
  const std::string program(self.data(), static_cast<size_t>(n));
  *path = program.substr(0, program.rfind('/') + 1) + "torq-pam-check";
  return Status::OK();
}

Status PamAuthenticator::Check(const std::string& user, const Secret& password, const std::string& peer) {
  if (user.empty() || HoldsNul(user) || HoldsNul(peer) || password.view().find('\0') != std::string_view::npos ||
      user.size() + peer.size() + password.size() + 2 > kMaxPamRequestBytes) {
    return Status::PermissionDenied("user name or password that no account can have");
  }
  const Deadline deadline = std::chrono::steady_clock::now() + options_.time_limit;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!place_free_.wait_until(lock, deadline, [this] { return running_ < options_.max_running; })) {
      return Status::Busy("too many logins at once");
    }
    ++running_;
  }
  const PlaceGuard place(this);
  return RunHelper(user, password, peer);
}

PamAuthenticator::PlaceGuard::~PlaceGuard() {
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    --owner_->running_;
  }
  owner_->place_free_.notify_one();
}

Status PamAuthenticator::RunHelper(const std::string& user, const Secret& password, const std::string& peer) {
  const Deadline deadline = std::chrono::steady_clock::now() + options_.time_limit;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return ErrnoStatus("cannot make a socket");
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  SpawnSettings settings;
  if (!settings.Prepare(theirs.get())) return Status::IOError("cannot prepare the PAM helper");
  std::vector<char*> argv = {const_cast<char*>(options_.helper.c_str()), const_cast<char*>(options_.service.c_str()),
                             nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, options_.helper.c_str(), settings.actions(), settings.attr(), argv.data(),
                                  no_environment);
  if (spawned != 0) return Status::IOError("cannot start " + options_.helper + ": " + std::strerror(spawned));
  Helper helper(pid);
  theirs.Reset();
  Status status = SendRequest(ours.get(), user, password, peer);
  ours.Reset();
  int wait_status = 0;
  if (status.ok()) status = helper.Wait(deadline, &wait_status);
  return status.ok() ? OutcomeOf(wait_status) : status;
}

}  // namespace login
}  // namespace torq
