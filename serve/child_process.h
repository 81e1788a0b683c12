// What the server needs to start, feed and end its request processes: both
// the child of a single request and a user's long-lived worker.
#ifndef TORQ_SERVE_CHILD_PROCESS_H_
#define TORQ_SERVE_CHILD_PROCESS_H_

#include <json/value.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/status.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {

using ChildClock = std::chrono::steady_clock;

// A request process reads its requests on standard input and writes its
// replies on this descriptor, apart from anything a module prints.
constexpr int kChildReplyFd = 3;

bool ParseStrictJson(std::string_view text, Json::Value* value);
// A reply as the host writes it, and nothing else.
bool IsReply(const Json::Value& reply);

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

#endif  // TORQ_SERVE_CHILD_PROCESS_H_
