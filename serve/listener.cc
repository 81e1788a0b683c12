/*
 * Opens one TCP socket for IPv4 or IPv6 and reports the port it really has. The address is built
 * in storage that fits both families, then the socket is made, bound and set listening in one
 * chain that stops at the first failure. The caller's descriptor and port are written only on
 * success.
 */
#include "serve/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace torq {
namespace host {

using torq::UniqueFd;

torq::Status BindListener(const ListenAddress& listen, int backlog, UniqueFd* bound, int* port) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (listen.is_ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(listen.port));
    inet_pton(AF_INET6, listen.host.c_str(), &v6->sin6_addr);
    size = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(listen.port));
    inet_pton(AF_INET, listen.host.c_str(), &v4->sin_addr);
    size = sizeof(*v4);
  }
  const std::string where = listen.host + " port " + std::to_string(listen.port);
  // The flags are set at creation, so no program started by another thread can inherit the socket
  // in between.
  UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  // SO_REUSEADDR has to come before bind: it lets a restart take the port while old connections
  // linger in TIME_WAIT.
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return torq::Status::IOError("cannot listen on " + where + ": " + std::strerror(errno));
  }
  // Asked for port 0, the kernel picks one at bind, and only this call tells which.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return torq::Status::IOError("cannot read the port of " + where + ": " + std::strerror(errno));
  }
  *port = ntohs(listen.is_ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  *bound = std::move(fd);
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
