// A network namespace of the test's own, for servers that must be reached on
// an address that is not loopback.
#ifndef TORQ_TESTSUPPORT_OWN_NETWORK_H_
#define TORQ_TESTSUPPORT_OWN_NETWORK_H_

#include <string>

namespace torq {
namespace test {

// Moves this process into a network namespace of its own (needs root),
// where loopback also carries 10.77.0.1, an address that is not loopback;
// the servers and clients it starts later go with it. The address, or ""
// when it could not be made.
std::string AddressInANetworkOfOurOwn();

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_OWN_NETWORK_H_
