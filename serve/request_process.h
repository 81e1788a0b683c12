// What the server needs to start, feed and end its request processes: both
// the child of a single request and a user's long-lived worker.
#ifndef TORQ_SERVE_REQUEST_PROCESS_H_
#define TORQ_SERVE_REQUEST_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/status.h"
#include "common/unique_fd.h"
#include "serve/child_reply.h"

namespace torq {
namespace host {

using ChildClock = std::chrono::steady_clock;

// A request process writes its reply frames (frame.h) on this descriptor,
// apart from anything a module prints. The child of one request reads its
// request on standard input; a worker reads its requests here too, a socket.
constexpr int kChildReplyFd = 3;

// Readies the request process of `command` ("run-request", "run-worker")
// before it loads any module: programs that a module starts do not hold the
// reply descriptor open, and a module that crashes leaves no core image of
// a request behind. False, after a line on standard error, without a reply
// descriptor.
bool PrepareRequestProcess(const std::string& command);

struct Pipe {
  torq::UniqueFd read_end;
  torq::UniqueFd write_end;
};

// Both ends numbered above the child's standard descriptors and its reply
// descriptor, so that placing one there never meets another.
bool MakePipe(Pipe* pipe);

bool SetNonBlocking(int fd);

// Never long: the wait is cut short when the server stops.
int MillisecondsUntil(ChildClock::time_point deadline);

// Sends `request` (a whole frame) on the non-blocking `to_child` and reads
// one reply frame of at most `max_reply` bytes from the non-blocking
// `from_child` into `reply`, its first byte into `marker`. False when the
// process must be ended: the deadline or the server's end came, the frame
// is broken or too long or came before the whole request, a read failed,
// or the reply is not one the host writes.
bool ExchangeFrames(int to_child, int from_child, const std::string& request, ChildClock::time_point deadline,
                    const std::atomic<bool>& ending, size_t max_reply, char* marker, ChildReply* reply);

// True when `child` exited with status 0 before the deadline (it is reaped
// then); false at the deadline or once the server is ending.
bool ExitedCleanly(torq::ChildProcess* child, ChildClock::time_point deadline, const std::atomic<bool>& ending);
// True once `child` has ended (it is reaped then).
bool HasEnded(torq::ChildProcess* child);

// Starts `executable` with the arguments `words` in a process group of its
// own, with the default signal dispositions and no signal blocked,
// `request_fd` as its standard input, `reply_fd` as kChildReplyFd and the
// server's error output as its standard output and error: every other
// descriptor is closed, whatever flags it carries.
torq::Status SpawnChild(const std::string& executable, const std::vector<std::string>& words, int request_fd,
                        int reply_fd, torq::ChildProcess* child);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_REQUEST_PROCESS_H_
