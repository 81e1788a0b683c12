/*
 * Checks how the two ends of a connection become the text that stands for its peer. One test hands
 * invented addresses straight to PersonOfAddresses and opens no socket. The other makes real
 * loopback connections: AcceptFrom forks a child that takes on a user id and connects, and
 * PeerPerson must then name that user. It needs root, to change user.
 */
#include "serve/peer_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"

namespace torq {
namespace host {
namespace {

sockaddr_storage V6(const char* text) {
  sockaddr_storage address{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(1234);
  inet_pton(AF_INET6, text, &v6.sin6_addr);
  return address;
}

TEST(PeerIdentityTest, RemotePeersAreTheirAddressOrTheirSlash64) {
  const sockaddr_storage server = V6("2001:db8::1");
  EXPECT_EQ("2001:db8:1:2::/64", PersonOfAddresses(V6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), server));
  EXPECT_EQ("2001:db8:1:2::/64", PersonOfAddresses(V6("2001:db8:1:2::9"), server));
  // Both ends are mapped IPv4 addresses, so they are unwrapped first and the result carries no
  // /64.
  EXPECT_EQ("192.0.2.7", PersonOfAddresses(V6("::ffff:192.0.2.7"), V6("::ffff:192.0.2.1")));
}

// A connection from 127.0.0.0/8, from a process of `uid` bound to `source`:
// the server's end of it.
torq::UniqueFd AcceptFrom(uid_t uid, const char* source, pid_t* child) {
  torq::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname then writes it into `address`, where
  // the child finds it after the fork.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return torq::UniqueFd();
  }
  *child = fork();
  if (*child == 0) {
    // Must come before socket(): the uid expected by the test is the one the socket is made under.
    if (setresuid(uid, uid, uid) != 0) _exit(1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // owned by whoever makes it
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    char byte;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(1);
    }
    (void)!read(fd, &byte, 1);  // until the server's end closes
    _exit(0);
  }
  return torq::UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(PeerIdentityTest, ALoopbackPeerIsTheUserOwningItsSocketWhateverItsAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  for (const char* source : {"127.0.0.1", "127.9.8.7", "127.200.1.2"}) {
    for (uid_t uid : {uid_t{0}, uid_t{65534}}) {
      pid_t child = -1;
      torq::UniqueFd accepted = AcceptFrom(uid, source, &child);
      ASSERT_TRUE(accepted.valid());
      EXPECT_EQ("uid:" + std::to_string(uid), PeerPerson(accepted.get())) << source;
      // The child blocks in read until this end closes, so waiting for it first would never
      // return.
      accepted.Reset();
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      EXPECT_EQ(0, status) << source;
    }
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
