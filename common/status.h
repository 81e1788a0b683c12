// One outcome type for every operation of our platform layers that can fail.
#ifndef TORQ_COMMON_STATUS_H_
#define TORQ_COMMON_STATUS_H_

#include <string>
#include <utility>

namespace torq {

// A code and a message, set together and with no setter to change one alone. Failures come from
// the named factories, because the constructor that takes a code is private; a Status built
// without arguments is a success with an empty message. Callers branch on code() and show
// message() or ToString().
class Status {
 public:
  // A new code needs a factory below and a case in ToString, which otherwise reports it as
  // "unknown status".
  enum class Code { kOk, kNotFound, kInvalidArgument, kPermissionDenied, kBusy, kIOError, kCorruption };

  Status() = default;
  static Status OK() { return Status(); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status InvalidArgument(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
  static Status PermissionDenied(std::string msg) { return Status(Code::kPermissionDenied, std::move(msg)); }
  static Status Busy(std::string msg) { return Status(Code::kBusy, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // "OK" or "<kind>: <message>", for people.
  std::string ToString() const;

 private:
  // Private, so outside code cannot pair kOk with a message.
  Status(Code code, std::string msg) : code_(code), message_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace torq

#endif  // TORQ_COMMON_STATUS_H_
