// The listening socket of `serve`: bound where the settings say, by the
// process that may bind there, and used by the one that serves.
#ifndef TORQ_SERVE_LISTENER_H_
#define TORQ_SERVE_LISTENER_H_

#include "common/status.h"
#include "common/unique_fd.h"
#include "serve/serve_args.h"

namespace torq {
namespace host {

// Binds and listens, non-blocking and closed on exec; `port` is the port it
// got (the one asked for, or a free one for port 0). The message names the
// system's reason.
torq::Status BindListener(const ListenAddress& listen, int backlog, torq::UniqueFd* fd, int* port);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_LISTENER_H_
