// Copying or moving files and directory trees, with progress reports.
//
// A job is planned first (every source checked, every target worked out and
// the bytes counted) so that a request that cannot work is refused before
// anything is written. Running it carries on past items that fail and
// collects them. Symbolic links are never followed: they are copied as links.
#ifndef TORQ_COPY_COPY_JOB_H_
#define TORQ_COPY_COPY_JOB_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq {
namespace copy {

struct CopyOptions {
  bool move = false;
  uint64_t bytes_per_second = 0;  // 0: no limit
  bool no_clobber = false;        // an existing file is kept
  bool update = false;            // an existing file not older than its source is kept
};

// One item that could not be copied, moved or removed.
struct CopyError {
  int err;          // errno value
  std::string path; // the file the failed operation was about
  std::string op;   // "open", "read", "write", "rename", ...
  // Why, in words, where the errno's text would not say it.
  std::string reason;
};

struct CopyProgress {
  uint64_t total_bytes = 0;
  // Bytes of regular files dealt with, copied or given up on; drives the
  // percentage.
  uint64_t done_bytes = 0;
  // Bytes of regular files copied (or moved) so far: those copied completely
  // and the part of the file in hand.
  uint64_t copied_bytes = 0;
  std::string current_path;  // the source item in hand
  uint64_t files_copied = 0;  // files and symbolic links copied (or moved)
  uint64_t files_skipped = 0;  // kept at the target by --no-clobber or --update
};

// "500K", "2M", "1G" (powers of 1024) or plain bytes per second; zero, a
// fraction, other suffixes and overflow are refused.
bool ParseByteRate(const std::string& text, uint64_t* bytes_per_second);

struct PlannedItem;  // one source and its target
struct Entry;
class TreeCopier;

// Whether --no-clobber or --update keep the entry `existing` at a target
// instead of replacing it with the source `source`.
bool KeepsExisting(const CopyOptions& options, const struct stat& existing, const struct stat& source);

class CopyJob {
 public:
  using ProgressFn = std::function<void(const CopyProgress&)>;

  // When `destination` is an existing directory each source goes inside it
  // under its own name; otherwise a single source takes `destination` as its
  // new name. Refuses a missing source, a directory into itself, a source
  // onto itself and two sources onto one target.
  static Status Plan(const std::vector<std::string>& sources, const std::string& destination,
                     const CopyOptions& options, std::unique_ptr<CopyJob>* job);
  ~CopyJob();
  CopyJob(const CopyJob&) = delete;
  CopyJob& operator=(const CopyJob&) = delete;

  // Absolute forms of the paths given to Plan.
  const std::vector<std::string>& sources() const { return sources_; }
  const std::string& destination() const { return destination_; }
  uint64_t total_bytes() const { return total_bytes_; }
  const CopyOptions& options() const { return options_; }

  // Copies or moves every source; calls `progress` often (callers throttle).
  // What was copied is made durable before it returns, and a moved source
  // is removed only once its copy is. A stop signal (stop_signal.h) ends the
  // run early with an error for the item in hand. True when every item was
  // done.
  bool Run(const ProgressFn& progress);
  const std::vector<CopyError>& errors() const { return errors_; }
  // The state after Run: the final report.
  const CopyProgress& progress() const { return progress_; }

 private:
  CopyJob();
  void RunItem(const PlannedItem& item, int target_dir, TreeCopier* copier);
  bool MoveByRename(const struct Entry& source, const struct Entry& target, const PlannedItem& item,
                    TreeCopier* copier);

  std::vector<std::string> sources_;
  std::string destination_;
  CopyOptions options_;
  std::vector<PlannedItem> items_;
  uint64_t total_bytes_ = 0;
  std::vector<CopyError> errors_;
  CopyProgress progress_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_COPY_JOB_H_
