/*
 * Writes and reads length-prefixed frames. Replies go out with a marker byte before the text,
 * gathered from two buffers. FrameReader takes a frame in pieces of whatever size arrives and
 * moves from kMore to kDone or kBroken; ReadFrame blocks for a whole frame and uses a FrameReader
 * only to decode the header and apply the limit.
 */
#include "serve/frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace torq {
namespace host {

namespace {

// Shifts of 24, 16, 8 and 0 put the highest byte first: a length of 258 becomes the bytes 0, 0, 1,
// 2.
void PutHeader(uint32_t length, char* header) {
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) header[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
}

}  // namespace

std::string EncodeFrame(const std::string& payload) {
  // The empty result is unambiguous, since even an empty payload gives a frame of four header
  // bytes.
  if (payload.size() > kMaxFramePayload) return std::string();
  std::string frame(kFrameHeaderBytes, '\0');
  PutHeader(static_cast<uint32_t>(payload.size()), &frame[0]);
  frame.reserve(kFrameHeaderBytes + payload.size());
  frame += payload;
  return frame;
}

torq::Status WriteReplyFrame(int fd, char marker, const std::string& text) {
  // The marker counts as payload, so the text must be at least one byte shorter than the longest
  // payload.
  if (text.size() >= kMaxFramePayload) return torq::Status::InvalidArgument("a reply too long for a frame");
  char head[kFrameHeaderBytes + 1];
  PutHeader(static_cast<uint32_t>(text.size() + 1), head);
  head[kFrameHeaderBytes] = marker;
  // iovec has no const form; writev only reads from the buffers.
  iovec pieces[2] = {{head, sizeof(head)}, {const_cast<char*>(text.data()), text.size()}};
  size_t left = sizeof(head) + text.size();
  int first = 0;
  while (left > 0) {
    const ssize_t n = writev(fd, pieces + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return torq::Status::IOError("the reply could not be written");
    left -= static_cast<size_t>(n);
    // A short write may stop in either piece. With a text of 10 bytes, a write of 7 uses up the 5
    // of the head, moves on to the text and skips 2 there, leaving 8 for the next round.
    for (size_t done = static_cast<size_t>(n); done > 0 && first < 2;) {
      const size_t step = std::min(done, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + step;
      pieces[first].iov_len -= step;
      done -= step;
      if (pieces[first].iov_len == 0) ++first;
    }
  }
  return torq::Status::OK();
}

bool FrameReader::Take(const char* bytes, size_t size) {
  taken_ += size;
  // The sink is not called for zero bytes, as when the header arrives alone.
  if (sink_) return size == 0 || sink_(bytes, size);
  payload_.append(bytes, size);
  return true;
}

FrameReader::State FrameReader::Append(const char* bytes, size_t size) {
  // A finished frame takes nothing more: further bytes break it, while an empty call just returns
  // the state.
  if (state_ != State::kMore) {
    if (size > 0) state_ = State::kBroken;
    return state_;
  }
  while (header_read_ < kFrameHeaderBytes && size > 0) {
    header_[header_read_++] = static_cast<unsigned char>(*bytes++);
    --size;
    if (header_read_ < kFrameHeaderBytes) continue;
    length_ = static_cast<uint32_t>(header_[0]) << 24 | static_cast<uint32_t>(header_[1]) << 16 |
              static_cast<uint32_t>(header_[2]) << 8 | header_[3];
    // Refused before the reserve below, so a peer's length cannot make this allocate more than the
    // limit.
    if (length_ > max_payload_) return state_ = State::kBroken;
    if (!sink_) payload_.reserve(length_);
  }
  if (header_read_ < kFrameHeaderBytes) return state_;
  const size_t wanted = length_ - taken_;
  // When too much arrives, the frame's own bytes are still handed on before the state turns to
  // kBroken.
  if (!Take(bytes, std::min(size, wanted)) || size > wanted) return state_ = State::kBroken;
  // An empty payload is done as soon as its fourth header byte is in, both counts being 0.
  if (taken_ == length_) state_ = State::kDone;
  return state_;
}

namespace {

// Reads exactly `size` bytes; the count read before the input ended or a
// read failed otherwise.
size_t ReadExactly(int fd, char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

torq::Status ReadFrame(int fd, size_t max_payload, std::string* payload) {
  char header[kFrameHeaderBytes];
  const size_t got = ReadExactly(fd, header, sizeof(header));
  if (got == 0) return torq::Status::NotFound("the input ended");
  if (got < sizeof(header)) return torq::Status::IOError("the input ends inside a request");
  FrameReader reader(max_payload);
  if (reader.Append(header, sizeof(header)) == FrameReader::State::kBroken) {
    return torq::Status::InvalidArgument("a request is too long");
  }
  // Read into a local string, so the caller's payload stays untouched if the input ends early.
  std::string text(reader.expected_payload(), '\0');
  if (ReadExactly(fd, &text[0], text.size()) < text.size()) {
    return torq::Status::IOError("the input ends inside a request");
  }
  *payload = std::move(text);
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
