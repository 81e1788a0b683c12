// What systemd hands the service and hears from it: the listening socket
// of torq-webapi.socket (socket activation) and the service's state
// (Type=notify).
#ifndef TORQ_SERVE_SYSTEMD_SOCKET_H_
#define TORQ_SERVE_SYSTEMD_SOCKET_H_

#include <optional>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"
#include "serve/serve_args.h"

namespace torq {
namespace host {

struct HandedSocket {
  UniqueFd fd;
  ListenAddress address;  // where it listens
};

// The socket that systemd handed to this process (LISTEN_FDS and
// LISTEN_PID, read through sd_listen_fds, which also unsets them so that no
// child takes it for its own): none when there is no such hand-over. One
// listening TCP socket, IPv4 or IPv6, is served; more, or another kind, is
// an error.
torq::Status TakeHandedSocket(std::optional<HandedSocket>* socket);

// The address a bound socket listens on, as `--listen` would name it.
torq::Status ListenAddressOf(int fd, ListenAddress* address);

// Tells systemd that the service is ready, with a line for `systemctl
// status`, or that it is stopping. Nothing when systemd does not listen
// (NOTIFY_SOCKET unset).
void NotifyReady(const std::string& status);
void NotifyStopping();

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SYSTEMD_SOCKET_H_
