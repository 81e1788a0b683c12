// The recursive copy behind CopyJob. Everything is reached relative to an
// open parent directory and never through a symbolic link, so a tree that
// changes while it is copied cannot lead the copy outside it.
#ifndef TORQ_COPY_TREE_COPIER_H_
#define TORQ_COPY_TREE_COPIER_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "copy/background_sync.h"
#include "copy/copy_job.h"
#include "copy/file_data.h"

namespace torq {
namespace copy {

// A directory entry: its parent's descriptor, its name there, and the full
// path for reports.
struct Entry {
  int dir_fd;
  std::string name;
  std::string path;
};

// Bytes of the regular files in the tree at `entry` (the entry itself when it
// is one). What cannot be read counts nothing; the copy reports it.
uint64_t CountBytes(const Entry& entry);

// In order from best to worst: a directory's outcome is its worst child's.
enum class Outcome {
  kDone,     // copied, and with a move removed
  kSkipped,  // kept as it was, by --no-clobber or --update
  kFailed,   // an error was recorded, or the run was stopped
};

class TreeCopier {
 public:
  // `progress`, `errors` and `report` must outlive the copier. `sync_fd` is
  // a descriptor on the destination's file system, synced before a moved
  // source is removed and at the end.
  TreeCopier(const CopyOptions& options, int sync_fd, CopyProgress* progress, std::vector<CopyError>* errors,
             const CopyJob::ProgressFn& report);
  ~TreeCopier();
  TreeCopier(const TreeCopier&) = delete;
  TreeCopier& operator=(const TreeCopier&) = delete;

  // Copies `src` to `dst`, directories with all they hold. With
  // `remove_source`, each source item is removed once its copy is durable
  // and only while it is what was copied, so a failed item always keeps its
  // source.
  Outcome CopyItem(const Entry& src, const Entry& dst, bool remove_source);
  // Counts an item that was moved in one rename as done.
  void CountMoved(const std::string& path, uint64_t bytes);
  // Makes everything written so far durable; false (recorded) on failure.
  bool SyncDestination(const std::string& path);
  void Fail(int err, const std::string& path, const char* op, const char* reason = "");
  // True once a stop signal came; the first call after it records an error
  // for `path`, the item in hand.
  bool Stopping(const std::string& path);

 private:
  struct CopiedSource {  // a copied source, removed once the copies are durable
    std::string name;
    std::string path;
    struct stat state;  // as it was when its copy began
  };
  struct LinkedCopy {  // the copy of a file with more links still to come
    UniqueFd copy;     // O_PATH
    nlink_t links_left;
  };
  using InodeKey = std::pair<dev_t, ino_t>;

  Outcome Copy(const Entry& src, const Entry& dst, bool remove_source, struct stat* st);
  bool KeptAtTarget(const Entry& dst, const struct stat& st);
  Outcome CopyRegular(const Entry& src, const Entry& dst, bool remove_source, struct stat* st);
  // `at_end`, when given, receives the source's state once copied.
  bool CopyFileData(const Entry& src, const Entry& dst, struct stat* at_start, struct stat* at_end, uint64_t* copied);
  // Links `dst` to the copy of `st` that linked_copies_ holds; false with
  // the failure recorded.
  bool LinkToEarlierCopy(const struct stat& st, const Entry& dst);
  // Keeps the copy `dst` of `st` at hand for its next links; false with the
  // failure recorded.
  bool RememberCopy(const struct stat& st, const Entry& dst);
  bool SetFileAttributes(int fd, const struct stat& st, const Entry& dst);
  Outcome CopySymlink(const Entry& src, const Entry& dst, const struct stat& st);
  Outcome CopyDirectory(const Entry& src, const Entry& dst, const struct stat& st, bool remove_source);
  Outcome CopyChildren(int src_fd, int dst_fd, const Entry& src, const Entry& dst, bool remove_source);
  bool FinishDirectory(int dst_fd, const Entry& dst, const struct stat& st);
  bool RemoveSources(int src_dir_fd, const std::vector<CopiedSource>& removals);
  bool RemoveSource(int src_dir_fd, const CopiedSource& removal);
  bool RemoveSourceFile(int src_dir_fd, const CopiedSource& removal);
  void Report(const std::string& path);
  void KeepRate(uint64_t bytes);

  const CopyOptions options_;
  const int sync_fd_;
  dev_t destination_dev_ = 0;
  CopyProgress* const progress_;
  std::vector<CopyError>* const errors_;
  const CopyJob::ProgressFn& report_;
  const bool keep_owner_;  // run by root: copies keep their owner, and set-id bits with it
  FileDataCopier data_;
  const std::chrono::steady_clock::time_point start_;
  uint64_t limited_bytes_ = 0;  // bytes written since start_, for the rate limit
  bool unsynced_ = false;       // something was written since the last sync
  bool stop_recorded_ = false;
  std::map<InodeKey, LinkedCopy> linked_copies_;
  // Files with more links whose first link was removed by a move: their
  // state since, which the next link must still have.
  std::map<InodeKey, struct stat> removed_links_;
  BackgroundSync background_sync_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_TREE_COPIER_H_
