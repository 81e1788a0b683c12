/*
 * Packs and unpacks the packets of the helper channel. SendHelperMessage puts a length and type
 * before the fields from EncodeFields and sends them in one call; ReceiveHelperMessage takes one
 * packet, collects its descriptors, then checks size, direction, descriptor count and fields with
 * the help of IsReadBy and DecodeFields. EncodeFields and DecodeFields have to agree on order and
 * width for each type, so a change to one needs the same change to the other.
 */
#include "serve/helper_table.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace torq {
namespace host {

namespace {

constexpr size_t kLengthBytes = 4;

// Overwritten when it goes: a packet may hold a password.
class PacketBuffer {
 public:
  // Only size() bytes are wiped, and a vector that grows leaves its old block behind unwiped, so
  // the buffer is sized or reserved before a secret goes in.
  ~PacketBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// Writes the most significant byte first: value 1024 at width 2 pushes 4, then 0.
void PutNumber(uint64_t value, size_t width, std::vector<unsigned char>* out) {
  for (size_t i = width; i-- > 0;) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The length field holds 16 bits; a text too long for it also puts the packet over
// kMaxHelperPacketBytes, so SendHelperMessage refuses it.
void PutText(std::string_view text, std::vector<unsigned char>* out) {
  PutNumber(text.size(), 2, out);
  out->insert(out->end(), text.begin(), text.end());
}

class Reader {
 public:
  Reader(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}
  bool Number(size_t width, uint64_t* value) {
    // at_ never passes size_, so the subtraction cannot wrap. On failure neither at_ nor `value`
    // changes.
    if (size_ - at_ < width) return false;
    *value = 0;
    for (size_t i = 0; i < width; ++i) *value = (*value << 8) | bytes_[at_++];
    return true;
  }
  // The view points into the packet and is good only while that buffer lives, so DecodeFields
  // copies it. A length equal to `bound` passes.
  bool Text(size_t bound, std::string_view* text) {
    uint64_t length = 0;
    if (!Number(2, &length) || length > bound || size_ - at_ < length) return false;
    *text = std::string_view(reinterpret_cast<const char*>(bytes_ + at_), length);
    at_ += length;
    return true;
  }
  bool AtEnd() const { return at_ == size_; }

 private:
  const unsigned char* bytes_;
  size_t size_;
  size_t at_ = 0;
};

// The type comes from a raw byte, so a value outside the enum, such as 0x63, is possible; it
// matches no case and is false for both readers.
bool IsReadBy(HelperMessageType type, HelperReader reader) {
  switch (type) {
    case HelperMessageType::kLogin:
    case HelperMessageType::kStartWorker:
    case HelperMessageType::kEndWorker:
      return reader == HelperReader::kHelper;
    case HelperMessageType::kLoggedIn:
    case HelperMessageType::kRefused:
    case HelperMessageType::kWorker:
      return reader == HelperReader::kFront;
  }
  return false;
}

void EncodeFields(const HelperMessage& m, std::vector<unsigned char>* out) {
  switch (m.type) {
    case HelperMessageType::kLogin:
      PutNumber(m.request, 4, out);
      PutText(m.user, out);
      PutText(m.peer, out);
      PutText(m.password.view(), out);
      return;
    case HelperMessageType::kStartWorker:
    case HelperMessageType::kLoggedIn:
      PutNumber(m.request, 4, out);
      PutNumber(m.grant, 8, out);
      return;
    case HelperMessageType::kEndWorker:
      PutNumber(m.worker, 8, out);
      return;
    case HelperMessageType::kRefused:
      PutNumber(m.request, 4, out);
      PutNumber(static_cast<uint8_t>(m.reason), 1, out);
      return;
    case HelperMessageType::kWorker:
      PutNumber(m.request, 4, out);
      PutNumber(m.worker, 8, out);
      PutNumber(m.pid, 4, out);
      return;
  }
}

// Expects a type that IsReadBy has accepted. It sets just the fields that type carries, so a
// reused message keeps old values in the rest; kEndWorker has no request number and leaves request
// at 0. Leftover bytes make it fail, though the fields are already written by then.
bool DecodeFields(Reader* in, HelperMessage* m) {
  uint64_t request = 0, number = 0;
  std::string_view user, peer, password;
  switch (m->type) {
    case HelperMessageType::kLogin:
      if (!in->Number(4, &request) || !in->Text(kMaxHelperUserBytes, &user) ||
          !in->Text(kMaxHelperPeerBytes, &peer) || !in->Text(kMaxHelperPasswordBytes, &password)) {
        return false;
      }
      m->user = std::string(user);
      m->peer = std::string(peer);
      m->password = torq::login::Secret(password);
      break;
    case HelperMessageType::kStartWorker:
    case HelperMessageType::kLoggedIn:
      if (!in->Number(4, &request) || !in->Number(8, &number)) return false;
      m->grant = number;
      break;
    case HelperMessageType::kEndWorker:
      if (!in->Number(8, &number)) return false;
      m->worker = number;
      break;
    case HelperMessageType::kRefused:
      if (!in->Number(4, &request) || !in->Number(1, &number) || number < 1 || number > 3) return false;
      m->reason = static_cast<HelperRefusal>(number);
      break;
    case HelperMessageType::kWorker: {
      uint64_t pid = 0;
      if (!in->Number(4, &request) || !in->Number(8, &number) || !in->Number(4, &pid)) return false;
      m->worker = number;
      m->pid = static_cast<uint32_t>(pid);
      break;
    }
  }
  m->request = static_cast<uint32_t>(request);
  return in->AtEnd();
}

}  // namespace

torq::Status SendHelperMessage(int socket, const HelperMessage& message, int fd_to_pass) {
  PacketBuffer packet;
  std::vector<unsigned char>& bytes = packet.bytes();
  // Reserving first keeps the vector from moving, and so leaving behind, a password: a login with
  // each text at its bound takes 4 + 1 + 4 + 66 + 66 + 1026 = 1167 bytes.
  bytes.reserve(kMaxHelperPacketBytes);
  bytes.resize(kLengthBytes);
  bytes.push_back(static_cast<unsigned char>(message.type));
  EncodeFields(message, &bytes);
  if (bytes.size() > kMaxHelperPacketBytes) return torq::Status::InvalidArgument("a message past its bounds");
  // The length leaves out its own 4 bytes: a kEndWorker packet is 4 + 1 + 8 = 13 bytes and says 9.
  const size_t length = bytes.size() - kLengthBytes;
  for (size_t i = 0; i < kLengthBytes; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * (3 - i)));
  iovec part{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd_to_pass >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd_to_pass, sizeof(int));
  }
  ssize_t sent;
  do {
    // A SOCK_SEQPACKET send takes the whole packet or fails, so there is no remainder to loop
    // over. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    sent = sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return torq::Status::IOError(std::string("cannot send to the helper channel: ") + std::strerror(errno));
  return torq::Status::OK();
}

torq::Status ReceiveHelperMessage(int socket, HelperReader reader, HelperMessage* message, torq::UniqueFd* passed) {
  PacketBuffer packet;
  std::vector<unsigned char>& bytes = packet.bytes();
  bytes.resize(kMaxHelperPacketBytes + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Room for four descriptors, so that a packet with more than the one allowed can be counted and
  // each of them closed; when the room runs out the kernel sets MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return torq::Status::IOError(std::string("cannot read the helper channel: ") + std::strerror(errno));
  // Every descriptor that came is ours to close, whatever the packet.
  int descriptors = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      torq::UniqueFd owned(fd);
      // The first descriptor goes to the caller; later ones close as `owned` leaves scope, yet
      // still count.
      if (descriptors++ == 0) *passed = std::move(owned);
    }
  }
  if (got == 0) return torq::Status::NotFound("the helper channel ended");
  const torq::Status malformed = torq::Status::Corruption("a malformed message on the helper channel");
  const size_t size = static_cast<size_t>(got);
  // Past this check there are at least 5 bytes, so the two Number calls below cannot fail. A
  // packet longer than the buffer arrives cut, with MSG_TRUNC set.
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size < kLengthBytes + 1) return malformed;
  Reader in(bytes.data(), size);
  uint64_t length = 0, type = 0;
  in.Number(kLengthBytes, &length);
  in.Number(1, &type);
  message->type = static_cast<HelperMessageType>(type);
  const bool carries_fd = message->type == HelperMessageType::kWorker;
  // IsReadBy has to screen the type before DecodeFields switches on it. kWorker must bring exactly
  // one descriptor, the other types none.
  if (length != size - kLengthBytes || !IsReadBy(message->type, reader) || descriptors != (carries_fd ? 1 : 0) ||
      !DecodeFields(&in, message)) {
    passed->Reset();
    return malformed;
  }
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
