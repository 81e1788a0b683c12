// The fixed table of messages between the web front of `serve --login`
// (an unprivileged account) and its root helper, over a SOCK_SEQPACKET
// socket pair. Each message is one packet: its length (4 bytes, most
// significant first), its type (1 byte), then the type's fields in order:
// numbers as 4 or 8 bytes, texts as a 2-byte length and that many bytes,
// each within its bound. A packet of an unknown type, of a type that does
// not go that way, with a field past its bound, with bytes left over or
// with a descriptor it should not carry is malformed, and the helper ends
// the front that sent it.
//
//   front -> helper
//     kLogin        request, user, peer, password   the password check
//     kStartWorker  request, grant                  a worker for a login
//     kEndWorker    worker                          kill a worker gone wrong
//   helper -> front
//     kLoggedIn     request, grant                  the password was right
//     kRefused      request, reason
//     kWorker       request, worker                 + its socket (SCM_RIGHTS)
#ifndef TORQ_SERVE_HELPER_TABLE_H_
#define TORQ_SERVE_HELPER_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"
#include "login/secret.h"

namespace torq {
namespace host {

enum class HelperMessageType : uint8_t {
  kLogin = 1,
  kStartWorker = 2,
  kEndWorker = 3,
  kLoggedIn = 16,
  kRefused = 17,
  kWorker = 18,
};

enum class HelperRefusal : uint8_t {
  kDenied = 1,  // wrong password, refused account, no such grant
  kBusy = 2,    // too many checks or workers at once
  kFailed = 3,  // the check or the start failed
};

// Who reads a packet: each side accepts only the other side's types.
enum class HelperReader { kHelper, kFront };

constexpr size_t kMaxHelperUserBytes = 64;
constexpr size_t kMaxHelperPeerBytes = 64;
constexpr size_t kMaxHelperPasswordBytes = 1024;
constexpr size_t kMaxHelperPacketBytes = 2048;

struct HelperMessage {
  HelperMessageType type = HelperMessageType::kRefused;
  uint32_t request = 0;  // the front's number for the request; a reply carries it back
  std::string user;
  std::string peer;
  torq::login::Secret password;
  uint64_t grant = 0;   // the helper's name for an accepted login
  uint64_t worker = 0;  // the helper's name for a worker it started
  uint32_t pid = 0;     // kWorker: the process of the worker's PAM session, its parent
  HelperRefusal reason = HelperRefusal::kDenied;
};

// Sends one packet; `fd_to_pass` (kWorker only) goes with it.
torq::Status SendHelperMessage(int socket, const HelperMessage& message, int fd_to_pass = -1);

// Reads one packet. NotFound at the end of the channel, Corruption for a
// malformed packet, IOError when the socket fails. A passed descriptor
// lands in `passed`.
torq::Status ReceiveHelperMessage(int socket, HelperReader reader, HelperMessage* message, torq::UniqueFd* passed);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_HELPER_TABLE_H_
