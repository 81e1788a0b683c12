#include "copy/source_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/unique_fd.h"
#include "copy/temp_names.h"

namespace torq {
namespace copy {

namespace {

constexpr int kLeaseAttempts = 100;
constexpr std::chrono::milliseconds kLeaseRetry(2);

enum class Lease { kHeld, kBusy, kUnavailable };

// A lease break is told with SIGIO, whose default action ends the process;
// the copy learns of a break by asking instead.
void IgnoreLeaseBreakSignal() {
  struct sigaction current;
  if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
}

// A read lease is granted only while nobody has the file open for writing,
// and any open for writing waits on it until it is given up.
Lease TakeReadLease(int fd) {
  IgnoreLeaseBreakSignal();
  for (int attempt = 0; attempt < kLeaseAttempts; ++attempt) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::kHeld;
    if (errno != EAGAIN) return Lease::kUnavailable;  // not the owner, or no leases on this file system
    std::this_thread::sleep_for(kLeaseRetry);
  }
  return Lease::kBusy;
}

bool WriterWaiting(int fd) { return ::fcntl(fd, F_GETLEASE) != F_RDLCK; }

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool SameFileState(const struct stat& a, const struct stat& b) {
  return SameInode(a, b) && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

Removal RemoveUnchangedFile(int dir_fd, const std::string& name, const struct stat& copied, struct stat* after,
                            int* err) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return Removal::kFailed;
  }
  const Lease lease = TakeReadLease(fd.get());
  if (lease == Lease::kBusy) return Removal::kInUse;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) {
    *err = errno;
    return Removal::kFailed;
  }
  if (!SameFileState(now, copied)) return Removal::kChanged;
  // Set aside first, so that the removal can still be undone when a writer
  // turns up; under the new name it is sure to be the file checked.
  const std::string aside = NextTempName("gone");
  if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) {
    *err = errno;
    return Removal::kFailed;
  }
  struct stat moved;
  const bool same = ::fstatat(dir_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(moved, now);
  if (!same || (lease == Lease::kHeld && WriterWaiting(fd.get()))) {
    ::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    return same ? Removal::kInUse : Removal::kChanged;
  }
  if (::unlinkat(dir_fd, aside.c_str(), 0) != 0) {
    *err = errno;
    ::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    return Removal::kFailed;
  }
  if (::fstat(fd.get(), after) != 0) *after = now;
  return Removal::kRemoved;
}

}  // namespace copy
}  // namespace torq
