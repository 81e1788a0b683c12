// Why an item could not be copied, in words: one table for the terminal's
// lines and the task record's, which the panel shows.
#ifndef TORQ_COPY_FAILURE_REASONS_H_
#define TORQ_COPY_FAILURE_REASONS_H_

#include <string>

namespace torq {
namespace copy {

struct CopyError;

// The reasons the copier names itself, where the errno would not say it.
extern const char kStoppedReason[];
extern const char kChangedReason[];
extern const char kChangedSinceReason[];
extern const char kInUseReason[];
extern const char kNotEmptyReason[];
extern const char kNotCopiedReason[];

struct FailureReason {
  std::string cause;  // a stable key: "no_space", "not_copied", "errno_71", ...
  std::string words;  // for people: "No space left on the device"
};

// The reason the copier named for `error`, else the one its errno gives.
FailureReason ReasonOf(const CopyError& error);

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_FAILURE_REASONS_H_
