// The framing between the server and its request processes (a user's
// worker, or the child of a single request): each request and each reply is
// its length as four bytes, most significant first, then that many bytes.
// Both ends refuse a length past their limit before reading any of it.
#ifndef TORQ_SERVE_FRAME_H_
#define TORQ_SERVE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"

namespace torq {
namespace host {

constexpr size_t kFrameHeaderBytes = 4;

// A reply payload begins with one of these, then the reply text: whether
// the process serves another request after this one.
constexpr char kWorkerGoesOn = '+';
constexpr char kWorkerEnds = '.';

// The most a request frame may hold.
constexpr size_t kMaxRequestFrameBytes = 1u << 20;

// The longest payload a header can tell.
constexpr size_t kMaxFramePayload = 0xffffffffu;

// Empty when the payload is longer than a header can tell.
std::string EncodeFrame(const std::string& payload);

// Writes the reply frame of `text` after `marker` to a blocking descriptor,
// without copying the text.
torq::Status WriteReplyFrame(int fd, char marker, const std::string& text);

// Collects one frame from bytes as they arrive: in memory, or piece by
// piece into a sink (false from it breaks the frame).
class FrameReader {
 public:
  enum class State { kMore, kDone, kBroken };
  using Sink = std::function<bool(const char* bytes, size_t size)>;
  explicit FrameReader(size_t max_payload, Sink sink = nullptr) : max_payload_(max_payload), sink_(std::move(sink)) {}

  // kBroken for a length past the limit or bytes past the frame's end.
  State Append(const char* bytes, size_t size);
  State state() const { return state_; }
  // The payload's length, once the header is read.
  size_t expected_payload() const { return length_; }
  // The whole payload once kDone, when there is no sink.
  std::string TakePayload() { return std::move(payload_); }

 private:
  bool Take(const char* bytes, size_t size);

  const size_t max_payload_;
  const Sink sink_;
  unsigned char header_[kFrameHeaderBytes] = {};
  size_t header_read_ = 0;
  uint32_t length_ = 0;
  size_t taken_ = 0;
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
