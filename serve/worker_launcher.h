// How a user's worker comes to be: `serve` starts it as a child of its own,
// or, with --login, the web front asks its root helper, which starts it and
// hands over the worker's socket.
#ifndef TORQ_SERVE_WORKER_LAUNCHER_H_
#define TORQ_SERVE_WORKER_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {

// A started worker, for as long as the pool keeps it.
class WorkerHandle {
 public:
  // A sound worker is let go: it ends by itself at the end of its input.
  virtual ~WorkerHandle() = default;
  // A worker gone wrong ends at once, with whatever it started.
  virtual void Kill() = 0;
  // The process whose memory, with its children's, is the worker's: the
  // worker itself, or the PAM session the root helper started it in; -1
  // when unknown.
  virtual pid_t pid() const = 0;
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // A worker of `user`: its socket (request frames in, reply frames out,
  // as `run-worker` reads and writes them on kChildReplyFd) and its handle.
  virtual torq::Status Launch(const std::string& user, torq::UniqueFd* channel,
                              std::unique_ptr<WorkerHandle>* handle) = 0;
};

// Starts `executable run-worker --module-dir DIR --user NAME` as a child of
// this process.
std::unique_ptr<WorkerLauncher> ChildWorkerLauncher(std::string executable, std::string module_dir);

// A socket pair for a worker: `ours`, and `theirs` numbered above the
// worker's standard descriptors and kChildReplyFd, both closed on exec.
torq::Status MakeWorkerSocketPair(torq::UniqueFd* ours, torq::UniqueFd* theirs);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_WORKER_LAUNCHER_H_
