// The bytes of one regular file into another: a clone where the file
// systems share blocks (FICLONE), else copy_file_range, else read and write;
// holes stay holes.
#ifndef TORQ_COPY_FILE_DATA_H_
#define TORQ_COPY_FILE_DATA_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace torq {
namespace copy {

class FileDataCopier {
 public:
  // Told the size of each piece copied; returns false to stop the copy.
  using ChunkFn = std::function<bool(uint64_t bytes)>;

  // `chunk_size` bounds each piece, so that progress, a rate limit and a
  // stop request are heard often enough. A clone is one piece of any size,
  // so it is tried only when `may_clone`.
  FileDataCopier(size_t chunk_size, bool may_clone);

  // Copies `in` (as `in_stat` describes it at the start) to the empty `out`
  // up to the end of `in`, however far it has grown. On failure returns
  // false with `*err` set, `*reading` telling which side failed; a stop
  // gives ECANCELED.
  bool Copy(int in, const struct stat& in_stat, int out, dev_t out_dev, const ChunkFn& on_chunk, int* err,
            bool* reading);

 private:
  bool TryClone(int in, const struct stat& in_stat, int out, dev_t out_dev);
  bool CopyRange(int in, int out, off_t offset, off_t end, const ChunkFn& on_chunk, int* err, bool* reading);
  bool CopyRangeByBuffer(int in, int out, off_t offset, off_t end, const ChunkFn& on_chunk, int* err,
                         bool* reading);
  bool CopySparse(int in, int out, const ChunkFn& on_chunk, int* err, bool* reading);

  const size_t chunk_size_;
  const bool may_clone_;
  std::vector<char> buffer_;
  // Pairs of file systems (source, target) where a clone or copy_file_range
  // was refused, so that it is not tried for every file.
  std::set<std::pair<dev_t, dev_t>> no_clone_;
  std::set<std::pair<dev_t, dev_t>> no_copy_range_;
  std::pair<dev_t, dev_t> devices_{};
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_FILE_DATA_H_
