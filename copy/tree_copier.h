// The recursive copy behind CopyJob. Everything is reached relative to an
// open parent directory and never through a symbolic link, so a tree that
// changes while it is copied cannot lead the copy outside it.
#ifndef TORQ_COPY_TREE_COPIER_H_
#define TORQ_COPY_TREE_COPIER_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "copy/copy_job.h"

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

class TreeCopier {
 public:
  // `progress`, `errors` and `report` must outlive the copier.
  TreeCopier(const CopyOptions& options, CopyProgress* progress, std::vector<CopyError>* errors,
             const CopyJob::ProgressFn& report);

  // Copies `src` to `dst`, directories with all they hold. With
  // `remove_source`, each source item is removed once it has been copied
  // completely, so a failed item always keeps its source. True when every
  // item was done.
  bool Copy(const Entry& src, const Entry& dst, bool remove_source);
  // Counts an item that was moved in one rename as done.
  void CountMoved(const std::string& path, uint64_t bytes);
  void Fail(int err, const std::string& path, const char* op);

 private:
  bool CopyRegular(const Entry& src, const Entry& dst, const struct stat& st);
  bool CopyFileData(const Entry& src, const Entry& dst, const struct stat& st, uint64_t* copied);
  bool CopyContents(int in_fd, int out_fd, const Entry& src, const Entry& dst, uint64_t planned,
                    uint64_t* copied);
  bool CopySymlink(const Entry& src, const Entry& dst, const struct stat& st);
  bool CopyDirectory(const Entry& src, const Entry& dst, const struct stat& st, bool remove_source);
  bool CopyChildren(int src_fd, int dst_fd, const Entry& src, const Entry& dst, bool remove_source);
  bool FinishDirectory(int dst_fd, const Entry& dst, const struct stat& st);
  void Report(const std::string& path);
  void KeepRate(uint64_t bytes);

  const CopyOptions options_;
  CopyProgress* const progress_;
  std::vector<CopyError>* const errors_;
  const CopyJob::ProgressFn& report_;
  std::vector<char> buffer_;
  const std::chrono::steady_clock::time_point start_;
  uint64_t limited_bytes_ = 0;  // bytes written since start_, for the rate limit
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_TREE_COPIER_H_
