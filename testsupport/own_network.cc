/*
 * Moves the calling process into a fresh network namespace and sets it up with ioctls on a
 * short-lived datagram socket, bringing loopback up before adding a second address.
 */
#include "testsupport/own_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "common/unique_fd.h"

namespace torq {
namespace test {

std::string AddressInANetworkOfOurOwn() {
  // A failure after this line still leaves the process in the new namespace.
  if (unshare(CLONE_NEWNET) != 0) return "";
  const UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = sock.valid() && ioctl(sock.get(), SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
  // The "lo:1" label adds an address, where setting one on "lo" itself would replace 127.0.0.1.
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  ok = ok && inet_pton(AF_INET, "10.77.0.1", &address->sin_addr) == 1 &&
       ioctl(sock.get(), SIOCSIFADDR, &alias) == 0;
  return ok ? "10.77.0.1" : "";
}

}  // namespace test
}  // namespace torq
