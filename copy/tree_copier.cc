#include "copy/tree_copier.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "copy/failure_reasons.h"
#include "copy/file_handles.h"
#include "copy/source_removal.h"
#include "copy/stop_signal.h"
#include "copy/temp_names.h"

namespace torq {
namespace copy {

namespace {

constexpr size_t kCopyChunk = 8 << 20;
// Permission bits and the sticky bit. Set-user-ID and set-group-ID pass to a
// copy only with its owner, that is when root copies.
constexpr mode_t kKeptModeBits = 01777;
constexpr mode_t kKeptModeBitsWithOwner = 07777;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Copies of multiply linked files kept open for their next links.
constexpr size_t kMaxLinkedCopies = 512;
constexpr std::chrono::milliseconds kLongestSleep(50);
constexpr std::chrono::milliseconds kWriteBackInterval(200);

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
      std::string candidate = NextTempName("part");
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
  // False with errno set when the rename fails; RENAME_NOREPLACE in `flags`
  // keeps an entry that appeared meanwhile.
  bool CommitAs(const std::string& final_name, unsigned flags) {
    if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, final_name.c_str(), flags) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  const int dir_fd_;
  std::string name_;
  bool committed_ = false;
};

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
  if (bytes_per_second == 0) return kCopyChunk;
  return static_cast<size_t>(std::clamp<uint64_t>(bytes_per_second / 4, 1, 256 * 1024));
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

// The magic link that names what an O_PATH descriptor refers to, for the
// calls that take no such descriptor.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int ChangeMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(ProcFdPath(fd).c_str(), mode);
}

int ChangeTimes(int fd, const struct timespec times[2]) {
  if (::futimens(fd, times) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::utimensat(AT_FDCWD, ProcFdPath(fd).c_str(), times, 0);
}

Outcome Worse(Outcome a, Outcome b) { return std::max(a, b); }

}  // namespace

uint64_t CountBytes(const Entry& entry) {
  struct stat st;
  if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::openat(entry.dir_fd, entry.name.c_str(), kDirFlags);
  return fd < 0 ? 0 : CountChildren(fd, entry.path);
}

TreeCopier::TreeCopier(const CopyOptions& options, int sync_fd, CopyProgress* progress,
                       std::vector<CopyError>* errors, const CopyJob::ProgressFn& report)
    : options_(options),
      sync_fd_(sync_fd),
      progress_(progress),
      errors_(errors),
      report_(report),
      keep_owner_(::geteuid() == 0),
      data_(ChunkSize(options.bytes_per_second), options.bytes_per_second == 0),
      start_(std::chrono::steady_clock::now()),
      background_sync_(sync_fd, kWriteBackInterval) {
  struct stat destination;
  if (::fstat(sync_fd, &destination) == 0) destination_dev_ = destination.st_dev;
}

TreeCopier::~TreeCopier() = default;

Outcome TreeCopier::CopyItem(const Entry& src, const Entry& dst, bool remove_source) {
  struct stat st;
  const Outcome outcome = Copy(src, dst, remove_source, &st);
  if (outcome != Outcome::kDone || !remove_source) return outcome;
  return RemoveSources(src.dir_fd, {{src.name, src.path, st}}) ? Outcome::kDone : Outcome::kFailed;
}

void TreeCopier::CountMoved(const std::string& path, uint64_t bytes) {
  progress_->done_bytes += bytes;
  progress_->copied_bytes += bytes;
  ++progress_->files_copied;
  Report(path);
}

bool TreeCopier::SyncDestination(const std::string& path) {
  if (!unsynced_) return true;
  unsynced_ = false;
  if (::syncfs(sync_fd_) == 0) return true;
  // A destination directory that could be opened only as a path cannot be
  // synced through; the whole system can.
  if (errno == EBADF) {
    ::sync();
    return true;
  }
  Fail(errno, path, "sync");
  return false;
}

void TreeCopier::Fail(int err, const std::string& path, const char* op, const char* reason) {
  errors_->push_back({err, path, op, reason});
}

bool TreeCopier::Stopping(const std::string& path) {
  if (StopSignal() == 0) return false;
  if (!stop_recorded_) {
    stop_recorded_ = true;
    Fail(ECANCELED, path, "copy", kStoppedReason);
  }
  return true;
}

Outcome TreeCopier::Copy(const Entry& src, const Entry& dst, bool remove_source, struct stat* st) {
  if (Stopping(src.path)) return Outcome::kFailed;
  Report(src.path);
  if (::fstatat(src.dir_fd, src.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail(errno, src.path, "stat");
    return Outcome::kFailed;
  }
  if (S_ISDIR(st->st_mode)) return CopyDirectory(src, dst, *st, remove_source);
  if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) {
    // Fifos, devices and sockets have no contents to copy.
    Fail(ENOTSUP, src.path, "copy", kNotCopiedReason);
    return Outcome::kFailed;
  }
  if (KeptAtTarget(dst, *st)) {
    ++progress_->files_skipped;
    if (S_ISREG(st->st_mode)) progress_->done_bytes += static_cast<uint64_t>(st->st_size);
    Report(src.path);
    return Outcome::kSkipped;
  }
  if (S_ISLNK(st->st_mode)) return CopySymlink(src, dst, *st);
  return CopyRegular(src, dst, remove_source, st);
}

bool TreeCopier::KeptAtTarget(const Entry& dst, const struct stat& st) {
  if (!options_.no_clobber && !options_.update) return false;
  struct stat existing;
  return ::fstatat(dst.dir_fd, dst.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
         KeepsExisting(options_, existing, st);
}

Outcome TreeCopier::CopyRegular(const Entry& src, const Entry& dst, bool remove_source, struct stat* st) {
  const uint64_t planned = static_cast<uint64_t>(st->st_size);
  uint64_t copied = 0;
  struct stat at_end;
  // Only a move needs the state at the end, to tell whether it changed.
  const bool done = CopyFileData(src, dst, st, remove_source ? &at_end : nullptr, &copied);
  if (done) ++progress_->files_copied;
  // A file given up on counts as dealt with, but not as copied.
  if (!done) progress_->copied_bytes -= copied;
  progress_->done_bytes += planned - std::min(copied, planned);
  Report(src.path);
  if (!done) return Outcome::kFailed;
  if (remove_source && !SameFileState(*st, at_end)) {
    --progress_->files_copied;  // copied, but not moved
    Fail(EBUSY, src.path, "move", kChangedReason);
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

bool TreeCopier::CopyFileData(const Entry& src, const Entry& dst, struct stat* at_start, struct stat* at_end,
                              uint64_t* copied) {
  UniqueFd in(::openat(src.dir_fd, src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    Fail(errno, src.path, "open");
    return false;
  }
  if (::fstat(in.get(), at_start) != 0) {
    Fail(errno, src.path, "stat");
    return false;
  }
  if (!S_ISREG(at_start->st_mode)) {  // replaced since it was examined
    Fail(ENOTSUP, src.path, "open", kNotCopiedReason);
    return false;
  }
  // A move may already have removed the earlier links of this file, so its
  // count alone does not tell whether a copy to link to is there.
  const InodeKey key{at_start->st_dev, at_start->st_ino};
  const bool has_copy =
      linked_copies_.count(key) > 0 && (at_start->st_nlink > 1 || removed_links_.count(key) > 0);
  if (has_copy) {
    if (!LinkToEarlierCopy(*at_start, dst)) return false;
    if (at_end != nullptr) *at_end = *at_start;
    *copied = static_cast<uint64_t>(at_start->st_size);
    progress_->done_bytes += *copied;
    progress_->copied_bytes += *copied;
    return true;
  }
  PendingName pending(dst.dir_fd);
  UniqueFd out(pending.Create([&dst](const char* name) {
    return ::openat(dst.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!out.valid()) {
    Fail(errno, dst.path, "create");
    return false;
  }
  const uint64_t planned = static_cast<uint64_t>(at_start->st_size);
  const auto on_chunk = [&](uint64_t chunk) {
    // A file that grew since it was counted adds to the copied bytes only.
    progress_->done_bytes += std::min(*copied + chunk, planned) - std::min(*copied, planned);
    progress_->copied_bytes += chunk;
    *copied += chunk;
    Report(src.path);
    KeepRate(chunk);
    return StopSignal() == 0;
  };
  int err = 0;
  bool reading = false;
  unsynced_ = true;
  if (!data_.Copy(in.get(), *at_start, out.get(), destination_dev_, on_chunk, &err, &reading)) {
    if (err == ECANCELED) {
      Stopping(src.path);
    } else {
      Fail(err, reading ? src.path : dst.path, reading ? "read" : "write");
    }
    return false;
  }
  if (at_end != nullptr && ::fstat(in.get(), at_end) != 0) *at_end = *at_start;
  if (!SetFileAttributes(out.get(), *at_start, dst)) return false;
  if (!pending.CommitAs(dst.name, options_.no_clobber ? RENAME_NOREPLACE : 0)) {
    Fail(errno, dst.path, "rename");
    return false;
  }
  // Without the copy at hand, the next link would become a file of its own.
  return at_start->st_nlink <= 1 || RememberCopy(*at_start, dst);
}

bool TreeCopier::LinkToEarlierCopy(const struct stat& st, const Entry& dst) {
  const auto found = linked_copies_.find({st.st_dev, st.st_ino});
  const std::string copy = ProcFdPath(found->second.copy.get());
  PendingName pending(dst.dir_fd);
  // A link that cannot be made is an error: a second copy in its place
  // would split one file in two.
  if (pending.Create([&](const char* name) {
        return ::linkat(AT_FDCWD, copy.c_str(), dst.dir_fd, name, AT_SYMLINK_FOLLOW);
      }) != 0) {
    Fail(errno, dst.path, "link");
    return false;
  }
  if (!pending.CommitAs(dst.name, options_.no_clobber ? RENAME_NOREPLACE : 0)) {
    Fail(errno, dst.path, "rename");
    return false;
  }
  unsynced_ = true;
  if (--found->second.links_left == 0) linked_copies_.erase(found);
  return true;
}

bool TreeCopier::RememberCopy(const struct stat& st, const Entry& dst) {
  if (linked_copies_.size() >= kMaxLinkedCopies) return true;
  UniqueFd copy(::openat(dst.dir_fd, dst.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) {
    Fail(errno, dst.path, "open");
    return false;
  }
  linked_copies_[{st.st_dev, st.st_ino}] = {std::move(copy), st.st_nlink - 1};
  return true;
}

bool TreeCopier::SetFileAttributes(int fd, const struct stat& st, const Entry& dst) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const char* failed_op = nullptr;
  // The owner first: a change of owner clears the set-id bits.
  if (keep_owner_ && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    failed_op = "chown";
  } else if (::fchmod(fd, st.st_mode & (keep_owner_ ? kKeptModeBitsWithOwner : kKeptModeBits)) != 0) {
    failed_op = "chmod";
  } else if (::futimens(fd, times) != 0) {
    failed_op = "utime";
  }
  if (failed_op != nullptr) Fail(errno, dst.path, failed_op);
  return failed_op == nullptr;
}

Outcome TreeCopier::CopySymlink(const Entry& src, const Entry& dst, const struct stat& st) {
  std::string target;
  if (!ReadLink(src, &target)) {
    Fail(errno, src.path, "readlink");
    return Outcome::kFailed;
  }
  PendingName pending(dst.dir_fd);
  if (pending.Create([&](const char* name) { return ::symlinkat(target.c_str(), dst.dir_fd, name); }) != 0) {
    Fail(errno, dst.path, "symlink");
    return Outcome::kFailed;
  }
  unsynced_ = true;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const char* failed_op = nullptr;
  if (keep_owner_ && ::fchownat(dst.dir_fd, pending.name(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    failed_op = "chown";
  } else if (::utimensat(dst.dir_fd, pending.name(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    failed_op = "utime";
  } else if (!pending.CommitAs(dst.name, options_.no_clobber ? RENAME_NOREPLACE : 0)) {
    failed_op = "rename";
  }
  if (failed_op != nullptr) {
    Fail(errno, dst.path, failed_op);
    return Outcome::kFailed;
  }
  ++progress_->files_copied;
  return Outcome::kDone;
}

Outcome TreeCopier::CopyDirectory(const Entry& src, const Entry& dst, const struct stat& st, bool remove_source) {
  UniqueFd src_fd(::openat(src.dir_fd, src.name.c_str(), kDirFlags));
  if (!src_fd.valid()) {
    Fail(errno, src.path, "open");
    return Outcome::kFailed;
  }
  // Private until it is filled; it takes the source's mode at the end.
  const bool created = ::mkdirat(dst.dir_fd, dst.name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    Fail(errno, dst.path, "mkdir");
    return Outcome::kFailed;
  }
  unsynced_ = unsynced_ || created;
  UniqueFd dst_fd(::openat(dst.dir_fd, dst.name.c_str(), kDirFlags));
  // A directory merged into needs no read permission.
  if (!dst_fd.valid() && errno == EACCES && !created) dst_fd.Reset(::openat(dst.dir_fd, dst.name.c_str(), kDirPathFlags));
  if (!dst_fd.valid()) {
    Fail(errno, dst.path, "open");
    return Outcome::kFailed;
  }
  // One that existed may hold what an interrupted run left behind.
  if (!created) RemoveStaleTemps(dst_fd.get());
  const Outcome children = CopyChildren(src_fd.Release(), dst_fd.get(), src, dst, remove_source);
  // A stopped copy leaves the directory private, as a sign it is not done.
  if (StopSignal() != 0) return Outcome::kFailed;
  return FinishDirectory(dst_fd.get(), dst, st) ? children : Outcome::kFailed;
}

Outcome TreeCopier::CopyChildren(int src_fd, int dst_fd, const Entry& src, const Entry& dst, bool remove_source) {
  DIR* raw = ::fdopendir(src_fd);
  if (raw == nullptr) {
    Fail(errno, src.path, "open");
    ::close(src_fd);
    return Outcome::kFailed;
  }
  DirStream dir(raw);
  Outcome all = Outcome::kDone;
  std::vector<CopiedSource> removals;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* child = ::readdir(dir.get());
    if (child == nullptr) {
      read_error = errno;
      break;
    }
    const std::string name = child->d_name;
    if (name == "." || name == "..") continue;
    CopiedSource removal{name, src.path + "/" + name, {}};
    const Outcome outcome =
        Copy({dir.fd(), name, removal.path}, {dst_fd, name, dst.path + "/" + name}, remove_source, &removal.state);
    if (outcome == Outcome::kDone && remove_source) removals.push_back(std::move(removal));
    all = Worse(all, outcome);
    if (StopSignal() != 0) break;
  }
  if (read_error != 0) {
    Fail(read_error, src.path, "read");
    all = Outcome::kFailed;
  }
  if (!RemoveSources(dir.fd(), removals)) all = Outcome::kFailed;
  return all;
}

bool TreeCopier::FinishDirectory(int dst_fd, const Entry& dst, const struct stat& st) {
  // Last, as every entry made inside changed the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const char* failed_op = nullptr;
  if (keep_owner_ && ::fchownat(dst_fd, "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0) {
    failed_op = "chown";
  } else if (ChangeMode(dst_fd, st.st_mode & (keep_owner_ ? kKeptModeBitsWithOwner : kKeptModeBits)) != 0) {
    failed_op = "chmod";
  } else if (ChangeTimes(dst_fd, times) != 0) {
    failed_op = "utime";
  }
  if (failed_op != nullptr) Fail(errno, dst.path, failed_op);
  return failed_op == nullptr;
}

bool TreeCopier::RemoveSources(int src_dir_fd, const std::vector<CopiedSource>& removals) {
  if (removals.empty()) return true;
  // Nothing goes before its copy is on disk.
  if (!SyncDestination(removals.front().path)) return false;
  bool all_removed = true;
  for (const CopiedSource& removal : removals) {
    if (RemoveSource(src_dir_fd, removal)) continue;
    all_removed = false;
    if (!S_ISDIR(removal.state.st_mode)) --progress_->files_copied;  // copied, but not moved
  }
  return all_removed;
}

bool TreeCopier::RemoveSource(int src_dir_fd, const CopiedSource& removal) {
  if (S_ISREG(removal.state.st_mode)) return RemoveSourceFile(src_dir_fd, removal);
  struct stat now;
  if (::fstatat(src_dir_fd, removal.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail(errno, removal.path, "remove");
    return false;
  }
  const bool is_dir = S_ISDIR(removal.state.st_mode);
  const bool same = is_dir ? now.st_dev == removal.state.st_dev && now.st_ino == removal.state.st_ino
                           : SameFileState(now, removal.state);
  if (!same) {
    Fail(EBUSY, removal.path, "move", kChangedSinceReason);
    return false;
  }
  if (::unlinkat(src_dir_fd, removal.name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
    Fail(errno, removal.path, "remove", errno == ENOTEMPTY || errno == EEXIST ? kNotEmptyReason : "");
    return false;
  }
  return true;
}

bool TreeCopier::RemoveSourceFile(int src_dir_fd, const CopiedSource& removal) {
  const InodeKey key{removal.state.st_dev, removal.state.st_ino};
  const auto earlier = removed_links_.find(key);
  const struct stat& expected = earlier == removed_links_.end() ? removal.state : earlier->second;
  struct stat after;
  int err = 0;
  switch (RemoveUnchangedFile(src_dir_fd, removal.name, expected, &after, &err)) {
    case copy::Removal::kRemoved:
      if (after.st_nlink > 0) removed_links_[key] = after;
      return true;
    case copy::Removal::kChanged:
      Fail(EBUSY, removal.path, "move", kChangedSinceReason);
      return false;
    case copy::Removal::kInUse:
      Fail(EBUSY, removal.path, "move", kInUseReason);
      return false;
    case copy::Removal::kFailed:
      break;
  }
  Fail(err, removal.path, "remove");
  return false;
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
  const auto until = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due);
  // In short sleeps, so that a stop is heard at once.
  for (auto now = std::chrono::steady_clock::now(); now < until && StopSignal() == 0;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kLongestSleep));
  }
}

}  // namespace copy
}  // namespace torq
