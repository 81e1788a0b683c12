/*
 * Holds the steps for talking to a child process over descriptors: making pipes, spawning the
 * child, sending it one framed request and reading one framed reply, then seeing whether it
 * exited. The server's side works against a deadline and, where it may wait long, an `ending`
 * flag, looked at again after each short wait. PrepareRequestProcess is the child's side and
 * relies on the descriptor that SpawnChild put in place.
 */
#include "serve/request_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log_line.h"
#include "common/spawn.h"
#include "serve/frame.h"

namespace torq {
namespace host {

bool MakePipe(Pipe* pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  torq::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // F_DUPFD_CLOEXEC takes the lowest free number from 4 up, whatever pipe2 returned; the first
  // pair closes on return.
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
  // With 7.6 ms left the cast gives 7 and the result is 8; under 1 ms counts as over. The cap of
  // 100 brings a polling caller back to look at its `ending` flag.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 100));
}

bool ExchangeFrames(int to_child, int from_child, const std::string& request, ChildClock::time_point deadline,
                    const std::atomic<bool>& ending, size_t max_reply, char* marker, ChildReply* reply) {
  bool marked = false;
  // The marker is the first byte of the frame's content and not part of the reply, so it is taken
  // off once, however many pieces the content comes in.
  FrameReader reader(max_reply, [&](const char* bytes, size_t size) {
    if (!marked) {
      *marker = *bytes++;
      --size;
      marked = true;
    }
    return reply->Append(bytes, size);
  });
  size_t written = 0;
  char buffer[65536];
  for (;;) {
    const int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms == 0 || ending) return false;
    const bool writing = written < request.size();
    pollfd fds[2] = {{from_child, POLLIN, 0}, {to_child, POLLOUT, 0}};
    // Once the request is sent, to_child is left out: staying writable, it would make every poll
    // return at once and the loop spin.
    const int rc = poll(fds, writing ? 2 : 1, wait_ms);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    if (writing && fds[1].revents != 0) {
      const ssize_t n = write(to_child, request.data() + written, request.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(from_child, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Here 0 is the end of the stream, before a whole frame came.
    if (n <= 0) return false;
    const FrameReader::State state = reader.Append(buffer, static_cast<size_t>(n));
    if (state == FrameReader::State::kBroken) return false;
    // A reply before the whole request is a process gone wrong.
    if (state == FrameReader::State::kDone) return marked && written == request.size() && reply->IsReply();
  }
}

bool ExitedCleanly(torq::ChildProcess* child, ChildClock::time_point deadline, const std::atomic<bool>& ending) {
  // Short slices, so that a server that stops is not kept waiting.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    int status = 0;
    if (child->WaitUntil(std::min(deadline, ChildClock::now() + kSlice), &status)) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!child->running() || ChildClock::now() >= deadline || ending) return false;
  }
}

bool HasEnded(torq::ChildProcess* child) {
  int status = 0;
  // A deadline of now makes this a look, not a wait.
  return !child->running() || child->WaitUntil(ChildClock::now(), &status);
}

torq::Status SpawnChild(const std::string& executable, const std::vector<std::string>& words, int request_fd,
                        int reply_fd, torq::ChildProcess* child) {
  torq::SpawnOptions options;
  // The child keeps the copies on 0 and kChildReplyFd; CloseFrom closes the originals that
  // MakePipe numbered above them.
  options.Dup(request_fd, STDIN_FILENO)
      .Dup(STDERR_FILENO, STDOUT_FILENO)
      .Dup(reply_fd, kChildReplyFd)
      .CloseFrom(kChildReplyFd + 1)
      .OwnProcessGroup()
      .DefaultSignals();
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), words.begin(), words.end());
  return torq::Spawn(argv, options, child);
}

bool PrepareRequestProcess(const std::string& command) {
  // F_SETFD fails on a descriptor that is not open, so this one call both sets the flag and finds
  // out whether there is a reply descriptor.
  if (fcntl(kChildReplyFd, F_SETFD, FD_CLOEXEC) != 0) {
    torq::LogLine(torq::LogPriority::kError, "torq-webapi: " + command + " has no reply descriptor");
    return false;
  }
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  return true;
}

}  // namespace host
}  // namespace torq
