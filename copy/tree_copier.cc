#include "copy/tree_copier.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "copy/file_handles.h"

namespace torq {
namespace copy {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// Permission bits and the sticky bit. Set-user-ID and set-group-ID do not
// pass to a copy, which belongs to whoever runs the copy.
constexpr mode_t kKeptModeBits = 01777;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string NextTempName() {
  static unsigned counter = 0;
  return ".torq-copy." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".part";
}

// A file made under a temporary name in the destination directory and
// renamed to its final name once complete, so that the final name never
// shows a partial copy. Removed when it was not renamed.
class PendingName {
 public:
  explicit PendingName(int dir_fd) : dir_fd_(dir_fd) {}
  ~PendingName() {
    if (!name_.empty() && !committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;

  // Calls `make` with fresh names until one is free. Returns what `make`
  // returned, or -1 with errno set.
  template <typename Make>
  int Create(const Make& make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = NextTempName();
      const int rc = make(candidate.c_str());
      if (rc >= 0) {
        name_ = std::move(candidate);
        return rc;
      }
      if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
  }
  const char* name() const { return name_.c_str(); }
  // False with errno set when the rename fails.
  bool CommitAs(const std::string& final_name) {
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, final_name.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  const int dir_fd_;
  std::string name_;
  bool committed_ = false;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadLink(const Entry& entry, std::string* target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(entry.dir_fd, entry.name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

// A rate limit works in chunks of about a quarter second of transfer.
size_t ChunkSize(uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return kBufferSize;
  return static_cast<size_t>(std::clamp<uint64_t>(bytes_per_second / 4, 1, kBufferSize));
}

uint64_t CountChildren(int dir_fd, const std::string& path) {
  DIR* raw = ::fdopendir(dir_fd);
  if (raw == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  DirStream dir(raw);
  uint64_t bytes = 0;
  while (const struct dirent* child = ::readdir(dir.get())) {
    const std::string name = child->d_name;
    if (name != "." && name != "..") bytes += CountBytes({dir.fd(), name, path + "/" + name});
  }
  return bytes;
}

}  // namespace

uint64_t CountBytes(const Entry& entry) {
  struct stat st;
  if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::openat(entry.dir_fd, entry.name.c_str(), kDirFlags);
  return fd < 0 ? 0 : CountChildren(fd, entry.path);
}

TreeCopier::TreeCopier(const CopyOptions& options, CopyProgress* progress, std::vector<CopyError>* errors,
                       const CopyJob::ProgressFn& report)
    : options_(options),
      progress_(progress),
      errors_(errors),
      report_(report),
      buffer_(ChunkSize(options.bytes_per_second)),
      start_(std::chrono::steady_clock::now()) {}

bool TreeCopier::Copy(const Entry& src, const Entry& dst, bool remove_source) {
  Report(src.path);
  struct stat st;
  if (::fstatat(src.dir_fd, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail(errno, src.path, "stat");
    return false;
  }
  bool done = false;
  if (S_ISREG(st.st_mode)) {
    done = CopyRegular(src, dst, st);
  } else if (S_ISLNK(st.st_mode)) {
    done = CopySymlink(src, dst, st);
  } else if (S_ISDIR(st.st_mode)) {
    done = CopyDirectory(src, dst, st, remove_source);
  } else {
    // Fifos, devices and sockets have no contents to copy.
    Fail(ENOTSUP, src.path, "copy");
  }
  if (!done || !remove_source) return done;
  if (::unlinkat(src.dir_fd, src.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    Fail(errno, src.path, "remove");
    return false;
  }
  return true;
}

void TreeCopier::CountMoved(const std::string& path, uint64_t bytes) {
  progress_->done_bytes += bytes;
  progress_->copied_bytes += bytes;
  Report(path);
}

void TreeCopier::Fail(int err, const std::string& path, const char* op) {
  errors_->push_back({err, path, op});
}

bool TreeCopier::CopyRegular(const Entry& src, const Entry& dst, const struct stat& st) {
  const uint64_t planned = static_cast<uint64_t>(st.st_size);
  uint64_t copied = 0;
  const bool done = CopyFileData(src, dst, st, &copied);
  // A file given up on counts as dealt with, but not as copied.
  if (!done) progress_->copied_bytes -= copied;
  progress_->done_bytes += planned - std::min(copied, planned);
  Report(src.path);
  return done;
}

bool TreeCopier::CopyFileData(const Entry& src, const Entry& dst, const struct stat& st, uint64_t* copied) {
  UniqueFd in(::openat(src.dir_fd, src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    Fail(errno, src.path, "open");
    return false;
  }
  struct stat opened;
  if (::fstat(in.get(), &opened) != 0) {
    Fail(errno, src.path, "stat");
    return false;
  }
  if (!S_ISREG(opened.st_mode)) {  // replaced since it was examined
    Fail(ENOTSUP, src.path, "open");
    return false;
  }
  PendingName pending(dst.dir_fd);
  UniqueFd out(pending.Create([&dst](const char* name) {
    return ::openat(dst.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!out.valid()) {
    Fail(errno, dst.path, "create");
    return false;
  }
  if (!CopyContents(in.get(), out.get(), src, dst, static_cast<uint64_t>(st.st_size), copied)) return false;
  const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
  const char* failed_op = nullptr;
  if (::fchmod(out.get(), opened.st_mode & kKeptModeBits) != 0) {
    failed_op = "chmod";
  } else if (::futimens(out.get(), times) != 0) {
    failed_op = "utime";
  } else if (::fsync(out.get()) != 0) {
    failed_op = "write";
  } else if (!pending.CommitAs(dst.name)) {
    failed_op = "rename";
  }
  if (failed_op != nullptr) Fail(errno, dst.path, failed_op);
  return failed_op == nullptr;
}

bool TreeCopier::CopyContents(int in_fd, int out_fd, const Entry& src, const Entry& dst, uint64_t planned,
                              uint64_t* copied) {
  for (;;) {
    const ssize_t n = ::read(in_fd, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno, src.path, "read");
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out_fd, buffer_.data(), static_cast<size_t>(n))) {
      Fail(errno, dst.path, "write");
      return false;
    }
    const uint64_t chunk = static_cast<uint64_t>(n);
    // A file that grew since it was counted adds to the copied bytes only.
    progress_->done_bytes += std::min(*copied + chunk, planned) - std::min(*copied, planned);
    progress_->copied_bytes += chunk;
    *copied += chunk;
    Report(src.path);
    KeepRate(chunk);
  }
}

bool TreeCopier::CopySymlink(const Entry& src, const Entry& dst, const struct stat& st) {
  std::string target;
  if (!ReadLink(src, &target)) {
    Fail(errno, src.path, "readlink");
    return false;
  }
  PendingName pending(dst.dir_fd);
  if (pending.Create([&](const char* name) { return ::symlinkat(target.c_str(), dst.dir_fd, name); }) != 0) {
    Fail(errno, dst.path, "symlink");
    return false;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dst.dir_fd, pending.name(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail(errno, dst.path, "utime");
    return false;
  }
  if (!pending.CommitAs(dst.name)) {
    Fail(errno, dst.path, "rename");
    return false;
  }
  return true;
}

bool TreeCopier::CopyDirectory(const Entry& src, const Entry& dst, const struct stat& st, bool remove_source) {
  UniqueFd src_fd(::openat(src.dir_fd, src.name.c_str(), kDirFlags));
  if (!src_fd.valid()) {
    Fail(errno, src.path, "open");
    return false;
  }
  // Private until it is filled; it takes the source's mode at the end.
  const bool created = ::mkdirat(dst.dir_fd, dst.name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    Fail(errno, dst.path, "mkdir");
    return false;
  }
  // A directory merged into needs no read permission and is left as it is.
  UniqueFd dst_fd(::openat(dst.dir_fd, dst.name.c_str(), created ? kDirFlags : kDirPathFlags));
  if (!dst_fd.valid()) {
    Fail(errno, dst.path, "open");
    return false;
  }
  const bool children_done = CopyChildren(src_fd.Release(), dst_fd.get(), src, dst, remove_source);
  return (!created || FinishDirectory(dst_fd.get(), dst, st)) && children_done;
}

bool TreeCopier::CopyChildren(int src_fd, int dst_fd, const Entry& src, const Entry& dst, bool remove_source) {
  DIR* raw = ::fdopendir(src_fd);
  if (raw == nullptr) {
    Fail(errno, src.path, "open");
    ::close(src_fd);
    return false;
  }
  DirStream dir(raw);
  bool all_done = true;
  for (;;) {
    errno = 0;
    const struct dirent* child = ::readdir(dir.get());
    if (child == nullptr) break;
    const std::string name = child->d_name;
    if (name == "." || name == "..") continue;
    const bool done = Copy({dir.fd(), name, src.path + "/" + name}, {dst_fd, name, dst.path + "/" + name}, remove_source);
    all_done = all_done && done;
  }
  if (errno != 0) {
    Fail(errno, src.path, "read");
    return false;
  }
  return all_done;
}

bool TreeCopier::FinishDirectory(int dst_fd, const Entry& dst, const struct stat& st) {
  // Last, as every entry made inside changed the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(dst_fd, st.st_mode & kKeptModeBits) != 0) {
    Fail(errno, dst.path, "chmod");
    return false;
  }
  if (::futimens(dst_fd, times) != 0) {
    Fail(errno, dst.path, "utime");
    return false;
  }
  return true;
}

void TreeCopier::Report(const std::string& path) {
  progress_->current_path = path;
  // Files added or grown since they were counted.
  progress_->total_bytes = std::max({progress_->total_bytes, progress_->done_bytes, progress_->copied_bytes});
  report_(*progress_);
}

void TreeCopier::KeepRate(uint64_t bytes) {
  if (options_.bytes_per_second == 0) return;
  limited_bytes_ += bytes;
  const std::chrono::duration<double> due(static_cast<double>(limited_bytes_) /
                                          static_cast<double>(options_.bytes_per_second));
  std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
}

}  // namespace copy
}  // namespace torq
