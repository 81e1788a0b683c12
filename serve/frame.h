// The framing between the server and a user's worker: each request and each
// reply is its length as four bytes, most significant first, then that many
// bytes of JSON text. Both ends refuse a length past their limit before
// reading any of it.
#ifndef TORQ_SERVE_FRAME_H_
#define TORQ_SERVE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace torq {
namespace host {

constexpr size_t kFrameHeaderBytes = 4;

// A worker's reply payload begins with one of these, then the reply text:
// whether the worker serves another request after this one.
constexpr char kWorkerGoesOn = '+';
constexpr char kWorkerEnds = '.';

// Empty when the payload is longer than a header can tell.
std::string EncodeFrame(const std::string& payload);

// Collects one frame from bytes as they arrive.
class FrameReader {
 public:
  enum class State { kMore, kDone, kBroken };
  explicit FrameReader(size_t max_payload) : max_payload_(max_payload) {}

  // kBroken for a length past the limit or bytes past the frame's end.
  State Append(const char* bytes, size_t size);
  State state() const { return state_; }
  // The payload's length, once the header is read.
  size_t expected_payload() const { return length_; }
  // The whole payload once kDone.
  std::string TakePayload() { return std::move(payload_); }

 private:
  const size_t max_payload_;
  unsigned char header_[kFrameHeaderBytes] = {};
  size_t header_read_ = 0;
  uint32_t length_ = 0;
  std::string payload_;
  State state_ = State::kMore;
};

// Reads one frame from a blocking descriptor. NotFound at the end of input
// before a frame begins; InvalidArgument for a frame past `max_payload`;
// IOError for a failed read or an input that ends inside a frame.
torq::Status ReadFrame(int fd, size_t max_payload, std::string* payload);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_FRAME_H_
