// `torq-webapi run-worker --module-dir DIR --user NAME`: one user's worker
// of `serve`. It loads the modules of DIR once, switches to the user for
// good with the web file manager library's switch, then serves requests of
// that user one after another on its socket, descriptor kChildReplyFd:
// each request a frame read from it, its reply a frame written to it. The
// file-creation mask is put back after each request. It ends at the end of
// its input.
#ifndef TORQ_SERVE_SERVE_WORKER_H_
#define TORQ_SERVE_SERVE_WORKER_H_

#include <string>
#include <vector>

namespace torq {
namespace host {

// The words after "run-worker". Exits 0 at the end of its input, 1 for a
// broken request frame or reply, 2 for a usage error.
int RunWorkerCommand(const std::vector<std::string>& words);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_WORKER_H_
