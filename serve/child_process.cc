/*
 * Provides the steps around a request process: making its pipes, starting it, waiting for it in
 * short slices and checking the form of its reply. Pipe ends from MakePipe are numbered above
 * kChildReplyFd, and SpawnChild depends on that when it places descriptors in the child. The
 * waiting functions reap the child as soon as they find it ended.
 */
#include "serve/child_process.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/spawn.h"

namespace torq {
namespace host {

bool ParseStrictJson(std::string_view text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// The type checks come first because members can be looked up only in an object. `data` need only
// be present, so a null result is still a reply.
bool IsReply(const Json::Value& reply) {
  if (!reply.isObject() || !reply["success"].isBool()) return false;
  if (reply["success"].asBool()) return reply.isMember("data");
  return reply["error"].isObject() && reply["error"]["code"].isInt();
}

bool MakePipe(Pipe* pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  torq::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Duplicates to the lowest free number from 4 up; the first pair closes on return.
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
  // The cast drops fractions, so 1 is added to keep a wait from ending early: 7.6 ms left gives 8,
  // 250 ms gives 100. Less than 1 ms counts as none.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 100));
}

bool ExitedCleanly(torq::ChildProcess* child, ChildClock::time_point deadline, const std::atomic<bool>& ending) {
  // Short slices, so that a server that stops is not kept waiting.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    int status = 0;
    // Tried before the deadline and `ending` are looked at, so a child that has already exited is
    // judged by its status even when time is up.
    if (child->WaitUntil(std::min(deadline, ChildClock::now() + kSlice), &status)) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!child->running() || ChildClock::now() >= deadline || ending) return false;
  }
}

bool HasEnded(torq::ChildProcess* child) {
  int status = 0;
  return !child->running() || child->WaitUntil(ChildClock::now(), &status);
}

torq::Status SpawnChild(const std::string& executable, const std::vector<std::string>& words, int request_fd,
                        int reply_fd, torq::ChildProcess* child) {
  torq::SpawnOptions options;
  // Closing from 4 up has to follow the copies, because the pipe ends being copied lie in that
  // range.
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

}  // namespace host
}  // namespace torq
