// Owners of directory streams, closed on every path; descriptors are
// torq::UniqueFd.
#ifndef TORQ_COPY_FILE_HANDLES_H_
#define TORQ_COPY_FILE_HANDLES_H_

#include <dirent.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace torq {
namespace copy {

using torq::UniqueFd;

// A directory stream; it owns the descriptor it was opened on.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_FILE_HANDLES_H_
