#include "serve/peer_identity.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "common/unique_fd.h"

namespace torq {
namespace host {

namespace {

// An IPv4 address mapped into IPv6 (a dual-stack socket's IPv4 peer) is
// the IPv4 address it carries.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
  sockaddr_storage mapped{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(mapped);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return mapped;
}

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// Copies the address and port of `address` into one end of a socket id.
void FillEnd(const sockaddr_storage& address, __be16* port, __be32 (*words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    *port = v4.sin_port;
    std::memcpy(*words, &v4.sin_addr, 4);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = v6.sin6_port;
    std::memcpy(*words, &v6.sin6_addr, 16);
  }
}

// The owner of the local TCP socket bound to `peer` and connected to
// `local`, asked of the kernel's socket diagnostics: the peer's end of
// this very connection.
std::optional<uid_t> LoopbackOwner(const sockaddr_storage& peer, const sockaddr_storage& local) {
  torq::UniqueFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.valid()) return std::nullopt;
  const timeval patience{1, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  FillEnd(peer, &message.request.id.idiag_sport, &message.request.id.idiag_src);
  FillEnd(local, &message.request.id.idiag_dport, &message.request.id.idiag_dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = recv(sock.get(), reply, sizeof(reply), 0);
  if (got < 0) return std::nullopt;
  // One socket is asked for, so the first message is its answer or the
  // kernel's error. (NLMSG_OK compares a signed length with an unsigned one.)
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (static_cast<size_t>(got) < sizeof(nlmsghdr) || header->nlmsg_len > static_cast<size_t>(got) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // an error, or the socket is gone
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

std::string Numeric(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
  }
  return text;
}

std::string Slash64(const sockaddr_storage& address) {
  sockaddr_storage prefix = address;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(prefix);
  std::memset(&v6.sin6_addr.s6_addr[8], 0, 8);
  return Numeric(prefix) + "/64";
}

}  // namespace

std::string PersonOfAddresses(const sockaddr_storage& peer_address, const sockaddr_storage& local_address) {
  const sockaddr_storage peer = Unmapped(peer_address);
  const sockaddr_storage local = Unmapped(local_address);
  if (IsLoopback(peer) && peer.ss_family == local.ss_family) {
    const std::optional<uid_t> owner = LoopbackOwner(peer, local);
    return owner.has_value() ? "uid:" + std::to_string(*owner) : "loopback";
  }
  if (peer.ss_family == AF_INET6) return Slash64(peer);
  return Numeric(peer);
}

std::string PeerPerson(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_size = sizeof(peer);
  socklen_t local_size = sizeof(local);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return "";
  }
  return PersonOfAddresses(peer, local);
}

}  // namespace host
}  // namespace torq
