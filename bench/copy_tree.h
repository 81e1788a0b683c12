// The tree that torq-copy and cp -a both copy in the copy figure, and the
// check that their copies are the same.
#ifndef TORQ_BENCH_COPY_TREE_H_
#define TORQ_BENCH_COPY_TREE_H_

#include <cstddef>
#include <string>

#include "common/status.h"

namespace torq_bench {

struct CopyTreeShape {
  size_t large_files;
  size_t large_size;
  size_t small_files;  // in directories of 100
  size_t sparse_size;  // a file of this size with three small pieces of data
};

// Makes the tree at `root` (which must not exist): the large files, the
// small ones, the sparse file, and a few hard links between them.
torq::Status MakeCopyTree(const std::string& root, const CopyTreeShape& shape);

// OK when the trees hold the same entries with the same type, mode, owner,
// modification time, size, contents, link targets and link counts.
torq::Status SameTrees(const std::string& a, const std::string& b);

}  // namespace torq_bench

#endif  // TORQ_BENCH_COPY_TREE_H_
