/*
 * Takes over a listening socket passed by systemd and reports the service's state back through
 * sd_notify. TakeHandedSocket owns every passed descriptor before it checks any, then accepts
 * exactly one listening TCP socket, makes it non-blocking and has ListenAddressOf read where it is
 * bound. The result is filled last, so a failure leaves it empty and closes the descriptors.
 */
#include "serve/systemd_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torq {
namespace host {

torq::Status ListenAddressOf(int fd, ListenAddress* address) {
  sockaddr_storage bound{};
  socklen_t size = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return torq::Status::IOError(std::string("cannot read the socket's address: ") + std::strerror(errno));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    // The port is stored in network byte order: the bytes 0x1F 0x90 become 8080.
    address->port = ntohs(v6->sin6_port);
    address->is_ipv6 = true;
  } else if (bound.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    address->port = ntohs(v4->sin_port);
    address->is_ipv6 = false;
  } else {
    return torq::Status::InvalidArgument("the socket is no IPv4 or IPv6 socket");
  }
  address->host = text;
  return torq::Status::OK();
}

torq::Status TakeHandedSocket(std::optional<HandedSocket>* socket) {
  socket->reset();
  const int count = sd_listen_fds(1);
  // The call returns a negative errno value and does not rely on errno, hence -count.
  if (count < 0) return torq::Status::IOError(std::string("cannot take systemd's sockets: ") + std::strerror(-count));
  if (count == 0) return torq::Status::OK();
  // Taken at once, so that every descriptor handed over is closed on every path.
  std::vector<UniqueFd> fds;
  // The descriptors are consecutive: a count of 2 means 3 and 4.
  for (int i = 0; i < count; ++i) fds.emplace_back(SD_LISTEN_FDS_START + i);
  if (count > 1) {
    return torq::Status::InvalidArgument("systemd handed over " + std::to_string(count) +
                                         " sockets; the server listens on one (one ListenStream=)");
  }
  const int fd = fds[0].get();
  // AF_UNSPEC admits both IP families, 1 demands a listening socket and port 0 matches any port. A
  // negative result is an error, so it is refused like a plain no.
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    return torq::Status::InvalidArgument("the socket systemd handed over is no listening TCP socket");
  }
  // The server's own sockets never block; the library relies on it.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return torq::Status::IOError(std::string("cannot set up systemd's socket: ") + std::strerror(errno));
  }
  HandedSocket handed;
  torq::Status s = ListenAddressOf(fd, &handed.address);
  if (!s.ok()) return s;
  handed.fd = std::move(fds[0]);
  *socket = std::move(handed);
  return torq::Status::OK();
}

// The 0 keeps NOTIFY_SOCKET in the environment; unsetting it here would silence NotifyStopping
// later.
void NotifyReady(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace host
}  // namespace torq
