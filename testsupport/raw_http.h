// Plain loopback sockets that speak HTTP as a test or the bench wants,
// well or badly: partial heads, floods, pipelined requests.
#ifndef TORQ_TESTSUPPORT_RAW_HTTP_H_
#define TORQ_TESTSUPPORT_RAW_HTTP_H_

#include <chrono>
#include <string>

#include "common/unique_fd.h"

namespace torq {
namespace test {

// A connection to 127.0.0.1:port with TCP_NODELAY, from `source` when one
// is given (any 127.x.y.z: a peer of another address); invalid when refused.
UniqueFd ConnectLoopback(int port, const std::string& source = "");
// False once the peer stops taking bytes.
bool SendText(int fd, const std::string& text);
// What arrives within `limit`, until the peer closes ("<closed>" or
// "<reset>" is appended then) or `wanted` has been seen `times` times.
std::string ReceiveUntil(int fd, std::chrono::steady_clock::duration limit, const std::string& wanted = "",
                         int times = 1);
// A POST of a url-encoded form to /webapi with a bearer token.
std::string WebApiPost(int port, const std::string& token, const std::string& form, bool close = false);
// VmRSS of the process in KiB; -1 when it cannot be read.
long ResidentKiB(int pid);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_RAW_HTTP_H_
