// `torq-store-watch --user NAME`: tells `serve` when a user's task store or
// history committed, for the panels of that user that hold an event
// stream. One per user with open streams: a worker of the user, already
// switched to her for good (the store's directory is closed to everyone
// else), runs it in its own place when the server asks (kWatchStoreApi),
// with its channel as standard input and kChildReplyFd. Its start, each commit or burst of commits
// within kStoreWatchCoalesce, and the end of a running task's worker
// (found by its "pid" and "pid_start", held by a pidfd) is one empty frame
// (frame.h) on descriptor kChildReplyFd; it ends at the end of its
// standard input.
#ifndef TORQ_SERVE_STORE_WATCH_H_
#define TORQ_SERVE_STORE_WATCH_H_

#include <chrono>
#include <string>
#include <vector>

namespace torq {
namespace host {

// What a burst of commits (a copy's progress, a listing's removals in
// chunks) is folded into.
constexpr std::chrono::milliseconds kStoreWatchCoalesce{100};

// The words after the program's name. Exits 0 at the end of its input, 1
// when the server went or the user cannot be watched, 2 for a usage error.
int RunStoreWatch(const std::vector<std::string>& words);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_STORE_WATCH_H_
