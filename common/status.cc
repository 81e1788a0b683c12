/*
 * Puts a Status into words by its code.
 */
#include "common/status.h"

namespace torq {

std::string Status::ToString() const {
  switch (code_) {
    case Code::kOk: return "OK";
    case Code::kNotFound: return "not found: " + message_;
    case Code::kInvalidArgument: return "invalid argument: " + message_;
    case Code::kPermissionDenied: return "permission denied: " + message_;
    case Code::kBusy: return "busy: " + message_;
    case Code::kIOError: return "I/O error: " + message_;
    case Code::kCorruption: return "corruption: " + message_;
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new code lacks its line.
  return "unknown status: " + message_;
}

}  // namespace torq
