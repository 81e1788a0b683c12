// Removing the source of a file moved by copying, only when what is removed
// is exactly what was copied.
#ifndef TORQ_COPY_SOURCE_REMOVAL_H_
#define TORQ_COPY_SOURCE_REMOVAL_H_

#include <sys/stat.h>

#include <string>

namespace torq {
namespace copy {

// Same file (device and inode) with the same size, modification time and
// change time.
bool SameFileState(const struct stat& a, const struct stat& b);

enum class Removal {
  kRemoved,
  kChanged,  // not the file, or not the contents, that was copied
  kInUse,    // open for writing by another program, which may add to it
  kFailed,   // errno in `*err`
};

// Removes the regular file `name` of `dir_fd` when it is still in the state
// `copied`. A read lease keeps writers from opening it meanwhile; one that
// tried is let through to the file, which then stays. `*after` is the file's
// state once removed (its change time moves with its link count).
Removal RemoveUnchangedFile(int dir_fd, const std::string& name, const struct stat& copied, struct stat* after,
                            int* err);

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_SOURCE_REMOVAL_H_
