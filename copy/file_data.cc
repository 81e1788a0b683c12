/*
 * Copies file contents by trying the cheapest way first and falling back. Copy tries a clone, then
 * picks CopySparse or CopyRange by the blocks the source uses; CopyRange hands over to
 * CopyRangeByBuffer when the kernel refuses. devices_ holds the current pair of file systems and
 * keys both sets of refusals, so Copy sets it first, and one object cannot serve two copies at
 * once. Reads and writes name their offsets, so the seeks of CopySparse do not disturb them.
 */
#include "copy/file_data.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace torq {
namespace copy {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// No real end is negative; with this value a copy runs until a read gives 0 bytes.
constexpr off_t kToEnd = -1;

// Errors that say "not between these files", after which plain copying works.
bool Unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY || err == EBADF ||
         err == EPERM;
}

bool WriteAllAt(int fd, const char* data, size_t size, off_t offset) {
  // pwrite may write less than asked: 100 bytes with 60 written leaves 40 to write at offset + 60.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Reports the hole as progress, so that the pieces add up to the file size. An empty hole is not
// reported, and the only failure is a stop.
bool SkipHole(off_t from, off_t to, const FileDataCopier::ChunkFn& on_chunk, int* err) {
  if (to <= from || on_chunk(static_cast<uint64_t>(to - from))) return true;
  *err = ECANCELED;
  return false;
}

size_t PieceSize(size_t chunk_size, off_t offset, off_t end) {
  if (end == kToEnd) return chunk_size;
  return static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk_size), end - offset));
}

}  // namespace

// chunk_size must not be 0: a read of 0 bytes looks like the end of the file.
FileDataCopier::FileDataCopier(size_t chunk_size, bool may_clone)
    : chunk_size_(chunk_size), may_clone_(may_clone), buffer_(std::min(chunk_size, kBufferSize)) {}

bool FileDataCopier::Copy(int in, const struct stat& in_stat, int out, dev_t out_dev, const ChunkFn& on_chunk,
                          int* err, bool* reading) {
  devices_ = {in_stat.st_dev, out_dev};
  if (TryClone(in, in_stat, out, out_dev)) {
    struct stat cloned;
    if (::fstat(out, &cloned) == 0 && on_chunk(static_cast<uint64_t>(cloned.st_size))) return true;
    *err = ECANCELED;
    return false;
  }
  // Fewer blocks than the size needs: the file has holes worth keeping.
  const bool sparse = in_stat.st_blocks * 512 < in_stat.st_size;
  // st_blocks counts units of 512 bytes: a file of 1 MiB with 8 blocks stores 4096 bytes and is
  // copied as sparse.
  if (sparse) return CopySparse(in, out, on_chunk, err, reading);
  return CopyRange(in, out, 0, kToEnd, on_chunk, err, reading);
}

bool FileDataCopier::TryClone(int in, const struct stat& in_stat, int out, dev_t out_dev) {
  if (!may_clone_ || in_stat.st_size == 0 || no_clone_.count(devices_) != 0) return false;
  if (::ioctl(out, FICLONE, in) == 0) return true;
  // Only a refusal is remembered; after an error such as ENOSPC the next file tries again.
  if (Unsupported(errno)) no_clone_.insert({in_stat.st_dev, out_dev});
  // A clone that failed otherwise left `out` empty; the copy below says why.
  return false;
}

// Take a hole up to 8192, data up to 12288 and a hole up to 20480: the loop skips 8192 and copies
// 4096, the next SEEK_DATA gives ENXIO, and the size is set to 20480 with the last 8192 skipped.
bool FileDataCopier::CopySparse(int in, int out, const ChunkFn& on_chunk, int* err, bool* reading) {
  off_t offset = 0;
  for (;;) {
    const off_t data = ::lseek(in, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole, or nothing, left
    const off_t hole = data < 0 ? -1 : ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      // No hole support after all: copy what is left as data.
      if (errno == EINVAL) return CopyRange(in, out, offset, kToEnd, on_chunk, err, reading);
      *err = errno;
      *reading = true;
      return false;
    }
    // A hole is dealt with by skipping it.
    if (!SkipHole(offset, data, on_chunk, err) || !CopyRange(in, out, data, hole, on_chunk, err, reading)) {
      return false;
    }
    offset = hole;
  }
  // A hole at the end has no data to copy; the size makes it.
  const off_t end = ::lseek(in, 0, SEEK_END);
  // If the source shrank below what was copied, the larger offset keeps ftruncate from cutting the
  // copy.
  if (end < 0 || ::ftruncate(out, std::max(end, offset)) != 0) {
    *err = errno;
    *reading = end < 0;
    return false;
  }
  return SkipHole(offset, end, on_chunk, err);
}

bool FileDataCopier::CopyRange(int in, int out, off_t offset, off_t end, const ChunkFn& on_chunk, int* err,
                               bool* reading) {
  if (no_copy_range_.count(devices_) != 0) return CopyRangeByBuffer(in, out, offset, end, on_chunk, err, reading);
  loff_t in_offset = offset;
  loff_t out_offset = offset;
  while (end == kToEnd || in_offset < end) {
    const ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset, PieceSize(chunk_size_, in_offset, end), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && Unsupported(errno)) {
      no_copy_range_.insert(devices_);
      // The pieces already copied stay; in_offset has moved past them, so the buffer copy resumes
      // there.
      return CopyRangeByBuffer(in, out, in_offset, end, on_chunk, err, reading);
    }
    if (n < 0) {
      // copy_file_range does not say which side failed; a read finds out.
      *err = errno;
      *reading = ::pread(in, buffer_.data(), 1, in_offset) < 0;
      return false;
    }
    // The source ended, perhaps before `end` if it shrank; that is no error here.
    if (n == 0) break;
    if (!on_chunk(static_cast<uint64_t>(n))) {
      *err = ECANCELED;
      return false;
    }
  }
  return true;
}

bool FileDataCopier::CopyRangeByBuffer(int in, int out, off_t offset, off_t end, const ChunkFn& on_chunk, int* err,
                                       bool* reading) {
  while (end == kToEnd || offset < end) {
    const ssize_t n = ::pread(in, buffer_.data(), PieceSize(buffer_.size(), offset, end), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      *reading = true;
      return false;
    }
    if (n == 0) break;
    if (!WriteAllAt(out, buffer_.data(), static_cast<size_t>(n), offset)) {
      *err = errno;
      *reading = false;
      return false;
    }
    offset += n;
    if (!on_chunk(static_cast<uint64_t>(n))) {
      *err = ECANCELED;
      return false;
    }
  }
  return true;
}

}  // namespace copy
}  // namespace torq
