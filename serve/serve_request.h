// `torq-webapi run-request --module-dir DIR`: the child side of `serve`.
// Reads one request frame on standard input, serves it through the modules
// of DIR and writes the reply frame on descriptor kChildReplyFd.
#ifndef TORQ_SERVE_SERVE_REQUEST_H_
#define TORQ_SERVE_SERVE_REQUEST_H_

#include <string>
#include <vector>

namespace torq {
namespace host {

// The words after "run-request". Exits 0 once a reply is written, 2 for a
// usage error.
int RunRequestCommand(const std::vector<std::string>& words);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_REQUEST_H_
