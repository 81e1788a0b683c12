/*
 * Answers a password check by running a helper program once per attempt and turning its exit code
 * into a Status. Check first rejects input that the request format cannot carry, then waits for
 * one of max_running places and hands over to RunHelper, which sends the request through a socket
 * and waits for the exit. PermissionDenied means the helper said no, IOError that no answer could
 * be had, and Busy that time ran out, either waiting for a place or for the helper. Concurrent
 * calls share just the count of running helpers, guarded by mutex_.
 */
#include "login/pam_authenticator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/child_process.h"
#include "common/installed_paths.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "login/pam_check_protocol.h"

namespace torq {
namespace login {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

Status ErrnoStatus(const std::string& what) { return Status::IOError(what + ": " + std::strerror(errno)); }

// USER NUL PEER NUL PASSWORD, in one message, straight from the caller's
// buffers: no copy of the password is made here.
Status SendRequest(int fd, const std::string& user, const Secret& password, const std::string& peer) {
  char nul = '\0';
  // iovec has no const form, hence the casts; sendmsg only reads from these buffers.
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
  // With MSG_NOSIGNAL, a helper that is already gone shows up here as an error instead of a
  // SIGPIPE to this process.
  if (sent < 0) return ErrnoStatus("cannot hand the PAM helper its request");
  // A stream socket may take part of a message. The helper would then see a shortened password and
  // call it wrong, so this counts as a fault.
  if (static_cast<size_t>(sent) != total) return Status::IOError("the PAM helper's request was cut short");
  return Status::OK();
}

// The signal is looked at first because WEXITSTATUS means something only for a process that
// exited. Codes without a case, kPamBadRequest and kPamFault among them, become IOError, so a
// broken helper is not mistaken for a wrong password.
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
  *path = ProgramPath("torq-pam-check");
  if (path->empty()) return Status::IOError("cannot tell where this program is");
  return Status::OK();
}

Status PamAuthenticator::Check(const std::string& user, const Secret& password, const std::string& peer) {
  // A NUL inside a field would move the borders between fields: the user "ann\0x" would arrive as
  // user ann with peer x. Exactly kMaxPamRequestBytes still passes, and so does an empty password,
  // which is left for PAM to judge.
  if (user.empty() || HoldsNul(user) || HoldsNul(peer) || password.view().find('\0') != std::string_view::npos ||
      user.size() + peer.size() + password.size() + 2 > kMaxPamRequestBytes) {
    return Status::PermissionDenied("user name or password that no account can have");
  }
  // Bounds the wait for a place only. RunHelper starts a time limit of its own, so with the
  // default of 10 seconds a call can take about 20.
  const Deadline deadline = std::chrono::steady_clock::now() + options_.time_limit;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!place_free_.wait_until(lock, deadline, [this] { return running_ < options_.max_running; })) {
      return Status::Busy("too many logins at once");
    }
    // Taken under the same lock as the test of running_, so two callers cannot both get the last
    // place. From here on PlaceGuard gives it back on every return.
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
  // One place came free, so one waiter is enough to wake.
  owner_->place_free_.notify_one();
}

Status PamAuthenticator::RunHelper(const std::string& user, const Secret& password, const std::string& peer) {
  const Deadline deadline = std::chrono::steady_clock::now() + options_.time_limit;
  int ends[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile. A stray copy
  // of our end would keep the helper from seeing the end of its input.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return ErrnoStatus("cannot make a socket");
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // The helper's standard input is the socket, its output goes nowhere, and
  // nothing else of ours reaches it. It leads a process group of its own,
  // so that a timeout kills whatever PAM started, too.
  SpawnOptions spawn;
  spawn.Dup(theirs.get(), STDIN_FILENO)
      .Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
      .CloseFrom(STDERR_FILENO + 1)
      .Environment({})
      .OwnProcessGroup()
      .DefaultSignals();
  ChildProcess helper;
  Status status = Spawn({options_.helper, options_.service}, spawn, &helper);
  if (!status.ok()) return status;
  // With our copy of the helper's end closed, sending to a helper that has exited fails instead of
  // filling a buffer nobody reads.
  theirs.Reset();
  status = SendRequest(ours.get(), user, password, peer);
  // Closing our end is what marks the end of the password. Left open, the helper would go on
  // reading until the deadline.
  ours.Reset();
  if (!status.ok()) return status;
  int wait_status = 0;
  if (!helper.WaitUntil(deadline, &wait_status)) return Status::Busy("the PAM helper took too long");
  return OutcomeOf(wait_status);
}

}  // namespace login
}  // namespace torq
