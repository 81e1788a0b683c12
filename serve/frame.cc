#include "serve/frame.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace torq {
namespace host {

std::string EncodeFrame(const std::string& payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return std::string();
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += payload;
  return frame;
}

FrameReader::State FrameReader::Append(const char* bytes, size_t size) {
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
    if (length_ > max_payload_) return state_ = State::kBroken;
    payload_.reserve(length_);
  }
  if (header_read_ < kFrameHeaderBytes) return state_;
  const size_t wanted = length_ - payload_.size();
  payload_.append(bytes, std::min(size, wanted));
  if (size > wanted) return state_ = State::kBroken;
  if (payload_.size() == length_) state_ = State::kDone;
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
  std::string text(reader.expected_payload(), '\0');
  if (ReadExactly(fd, &text[0], text.size()) < text.size()) {
    return torq::Status::IOError("the input ends inside a request");
  }
  *payload = std::move(text);
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
