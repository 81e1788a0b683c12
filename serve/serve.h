// `torq-webapi serve`: the web API and the task panel over HTTP, for the
// one user that the server serves.
#ifndef TORQ_SERVE_SERVE_H_
#define TORQ_SERVE_SERVE_H_

#include <string>
#include <vector>

namespace torq {
namespace host {

// The words after "serve". Runs until SIGINT or SIGTERM; exits 0 then, 1
// when the server cannot start, 2 for a usage error or a wrong setting.
int ServeCommand(const std::vector<std::string>& words);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_H_
