// Who is behind a connection, as far as this machine can tell: the unit
// that limits and throttles count by, so that one person never takes what
// others sharing an address need. A loopback peer is the local user that
// owns its socket (every local browser shares 127.0.0.1, and any local user
// may pick any address of 127/8); an IPv6 peer is its /64 (one site hands
// its hosts a whole /64); any other peer is its address.
#ifndef TORQ_SERVE_PEER_IDENTITY_H_
#define TORQ_SERVE_PEER_IDENTITY_H_

#include <sys/socket.h>

#include <string>

namespace torq {
namespace host {

// The person behind the connected socket `fd`: "uid:N" for a loopback peer
// whose owner the kernel tells, "PREFIX/64" for IPv6, else the address.
// A loopback peer whose owner cannot be found is "loopback": one person.
std::string PeerPerson(int fd);

// The same for the peer at `peer` of a connection to `local`, both of one
// family.
std::string PersonOfAddresses(const sockaddr_storage& peer, const sockaddr_storage& local);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_PEER_IDENTITY_H_
