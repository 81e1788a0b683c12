/*
 * Plans and runs a copy or a move. Plan takes each source through LocateSource, LocateTarget and
 * CheckTarget, in that order because each step reads fields of the PlannedItem that the ones
 * before it filled in, and hands out a job only when all sources pass. Run then opens the one
 * directory that all targets share and gives the items in turn to RunItem, which tries a rename
 * for a move and otherwise leaves the work to the TreeCopier. The copier gets pointers to the
 * job's progress_ and errors_, so both classes report into the same state.
 */
#include "copy/copy_job.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "copy/file_handles.h"
#include "copy/temp_names.h"
#include "copy/tree_copier.h"

namespace torq {
namespace copy {

// Parent and name are kept apart because the run opens the parent directories and names the
// entries relative to those descriptors.
struct PlannedItem {
  std::string given;   // the source as given, for messages
  std::string source;  // absolute
  std::string source_parent;
  std::string source_name;
  // Describes the entry itself, even a link; only for a "link/" that leads to a directory does it
  // describe that directory.
  struct stat source_stat;
  std::string target;  // absolute
  std::string target_parent;
  // The source's name when the destination is a directory, else the destination's last component.
  std::string target_name;
  // Counted by Plan; Run uses it to move done_bytes past an item that was not copied in full.
  uint64_t bytes = 0;
};

namespace {

std::string Quote(const std::string& path) { return "'" + path + "'"; }

Status ErrnoStatus(const std::string& what, int err) {
  const std::string message = what + ": " + std::strerror(err);
  return err == ENOENT ? Status::NotFound(message) : Status::IOError(message);
}

// Only puts the working directory in front: "../x" in /a becomes "/a/../x", with dots and links
// left as they are.
bool Absolute(const std::string& path, std::string* absolute) {
  if (!path.empty() && path[0] == '/') {
    *absolute = path;
    return true;
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
  *absolute = std::string(cwd) + "/" + path;
  return true;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The root is a case of its own so that it gives "/x" and not "//x", which IsInside and the set of
// targets in Plan, both comparing text, would take for another path.
std::string JoinPath(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Splits an absolute path without trailing slashes at its last component.
void SplitPath(const std::string& path, std::string* parent, std::string* name) {
  // "/a/b" gives "/a" and "b", "/a" gives "/" and "a". The root gives an empty name, by which
  // LocateSource recognises it.
  const size_t slash = path.rfind('/');
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// Fails unless the path exists, which is why CheckTarget resolves a target's parent rather than
// the target.
bool RealPath(const std::string& path, std::string* real) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *real = resolved;
  std::free(resolved);
  return true;
}

// A common prefix is not enough: /a/bc begins with /a/b but is not in it, as the next character is
// no slash. Equal paths count as inside.
bool IsInside(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// The source's parent directory, name and type. A last component of "." or
// ".." names no entry of its parent, so such a path is resolved first.
Status LocateSource(const std::string& given, const char* verb, PlannedItem* item) {
  std::string path;
  if (!Absolute(given, &path)) return ErrnoStatus("cannot resolve " + Quote(given), errno);
  // Noted before the slashes are stripped, since it decides below whether a link stands for its
  // directory.
  const bool names_directory = path.size() > 1 && path.back() == '/';
  path = StripTrailingSlashes(path);
  SplitPath(path, &item->source_parent, &item->source_name);
  if (item->source_name == "." || item->source_name == "..") {
    // In /a/b, "." has become "/a/b/.", which resolves to the parent /a and the name b.
    if (!RealPath(path, &path)) return ErrnoStatus("cannot stat " + Quote(given), errno);
    SplitPath(path, &item->source_parent, &item->source_name);
  }
  if (item->source_name.empty()) return Status::InvalidArgument(std::string("cannot ") + verb + " the root directory");
  item->given = given;
  item->target_name = item->source_name;
  if (::lstat(path.c_str(), &item->source_stat) != 0) return ErrnoStatus("cannot stat " + Quote(given), errno);
  // "link/" names the directory the link points to, as it does for cp -r;
  // the copy still takes the link's name.
  struct stat linked;
  if (names_directory && S_ISLNK(item->source_stat.st_mode) && ::stat(path.c_str(), &linked) == 0 &&
      S_ISDIR(linked.st_mode)) {
    if (!RealPath(path, &path)) return ErrnoStatus("cannot resolve " + Quote(given), errno);
    SplitPath(path, &item->source_parent, &item->source_name);
    if (item->source_name.empty()) return Status::InvalidArgument(std::string("cannot ") + verb + " the root directory");
    item->source_stat = linked;
  }
  item->source = path;
  return Status::OK();
}

Status LocateTarget(const std::string& destination, const std::string& dest_abs, bool into, PlannedItem* item) {
  if (into) {
    // target_name stays as LocateSource set it.
    item->target_parent = StripTrailingSlashes(dest_abs);
  } else if (dest_abs.back() == '/') {
    return Status::InvalidArgument("target " + Quote(destination) + " is not a directory");
  } else {
    SplitPath(dest_abs, &item->target_parent, &item->target_name);
  }
  item->target = JoinPath(item->target_parent, item->target_name);
  struct stat parent;
  if (::stat(item->target_parent.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return Status::NotFound("destination directory " + Quote(item->target_parent) + " does not exist");
  }
  return Status::OK();
}

// A directory into itself would copy without end; a source onto itself would
// destroy it; a directory and a non-directory cannot replace each other.
Status CheckTarget(const PlannedItem& item, const char* verb, std::string* real_target) {
  const bool source_is_dir = S_ISDIR(item.source_stat.st_mode);
  std::string real_parent;
  if (!RealPath(item.target_parent, &real_parent)) return ErrnoStatus("cannot resolve " + Quote(item.target_parent), errno);
  *real_target = JoinPath(real_parent, item.target_name);
  std::string real_source;
  // Both sides have their links resolved, or a target reached through a link into the source would
  // go unnoticed. Copying /a into /a/b makes the target /a/b/a, which lies inside /a and is
  // refused.
  if (source_is_dir && RealPath(item.source, &real_source) && IsInside(*real_target, real_source)) {
    if (*real_target == real_source) {
      return Status::InvalidArgument(Quote(item.given) + " and " + Quote(item.target) + " are the same directory");
    }
    return Status::InvalidArgument(std::string("cannot ") + verb + " a directory, " + Quote(item.given) +
                                   ", into itself, " +
                                   Quote(item.target));
  }
  struct stat target;
  if (::lstat(item.target.c_str(), &target) != 0) return Status::OK();
  // Device and inode together identify a file, so a second hard link to the source is refused too,
  // whatever its name.
  if (target.st_dev == item.source_stat.st_dev && target.st_ino == item.source_stat.st_ino) {
    return Status::InvalidArgument(Quote(item.given) + " and " + Quote(item.target) + " are the same file");
  }
  if (source_is_dir && !S_ISDIR(target.st_mode)) {
    return Status::InvalidArgument("cannot overwrite non-directory " + Quote(item.target) + " with directory " +
                                   Quote(item.given));
  }
  if (!source_is_dir && S_ISDIR(target.st_mode)) {
    return Status::InvalidArgument("cannot overwrite directory " + Quote(item.target) + " with non-directory " +
                                   Quote(item.given));
  }
  return Status::OK();
}

}  // namespace

bool ParseByteRate(const std::string& text, uint64_t* bytes_per_second) {
  size_t digits = 0;
  uint64_t value = 0;
  for (; digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])); ++digits) {
    const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    // Tests for overflow before it happens. With 1844674407370955161 read so far, a digit 5 gives
    // the largest 64-bit value and passes; for a digit 6 the bound drops to 1844674407370955160
    // and the text is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (digits == 0) return false;
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return false;
  }
  // Checked before the shift, which would lose high bits silently: for G the bound is 2^34 - 1.
  // Zero is refused because in CopyOptions it means no limit.
  if (value == 0 || value > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  *bytes_per_second = value << shift;
  return true;
}

bool KeepsExisting(const CopyOptions& options, const struct stat& existing, const struct stat& source) {
  if (options.no_clobber) return true;
  if (!options.update) return false;
  // Compared to the nanosecond; equal times keep the existing file.
  return existing.st_mtim.tv_sec > source.st_mtim.tv_sec ||
         (existing.st_mtim.tv_sec == source.st_mtim.tv_sec && existing.st_mtim.tv_nsec >= source.st_mtim.tv_nsec);
}

CopyJob::CopyJob() = default;
CopyJob::~CopyJob() = default;

Status CopyJob::Plan(const std::vector<std::string>& sources, const std::string& destination,
                     const CopyOptions& options, std::unique_ptr<CopyJob>* job) {
  if (sources.empty()) return Status::InvalidArgument("no source given");
  if (destination.empty()) return Status::InvalidArgument("empty destination");
  std::unique_ptr<CopyJob> planned(new CopyJob());
  planned->options_ = options;
  if (!Absolute(destination, &planned->destination_)) {
    return ErrnoStatus("cannot resolve " + Quote(destination), errno);
  }
  struct stat dest;
  // stat follows links, so a link to a directory also takes the sources inside it.
  const bool into = ::stat(planned->destination_.c_str(), &dest) == 0 && S_ISDIR(dest.st_mode);
  if (!into && sources.size() > 1) {
    return Status::InvalidArgument("target " + Quote(destination) + " is not a directory");
  }
  std::set<std::string> targets;
  for (const std::string& source : sources) {
    PlannedItem item;
    const char* verb = options.move ? "move" : "copy";
    Status status = LocateSource(source, verb, &item);
    if (status.ok()) status = LocateTarget(destination, planned->destination_, into, &item);
    std::string real_target;
    if (status.ok()) status = CheckTarget(item, verb, &real_target);
    if (!status.ok()) return status;
    // /a/x and /b/x copied into one directory meet here; the second would otherwise land on the
    // first.
    if (!targets.insert(real_target).second) {
      return Status::InvalidArgument("two sources would both become " + Quote(item.target));
    }
    item.bytes = CountBytes({AT_FDCWD, item.source, item.source});
    planned->total_bytes_ += item.bytes;
    planned->sources_.push_back(item.source);
    planned->items_.push_back(std::move(item));
  }
  *job = std::move(planned);
  return Status::OK();
}

bool CopyJob::Run(const ProgressFn& progress) {
  progress_ = CopyProgress();
  progress_.total_bytes = total_bytes_;
  errors_.clear();
  // Every item goes into one directory; a descriptor of it stands for the
  // destination's file system.
  const std::string& target_parent = items_.front().target_parent;
  UniqueFd target_dir(::open(target_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // O_PATH needs no read permission on the directory, which the first open does.
  if (!target_dir.valid()) target_dir.Reset(::open(target_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.valid()) {
    // Reset had no descriptor to close, so errno is still that of the second open.
    errors_.push_back({errno, target_parent, "open", ""});
    progress(progress_);
    return false;
  }
  // What an interrupted run left there; the directories below are cleaned
  // as the copy enters them.
  RemoveStaleTemps(target_dir.get());
  TreeCopier copier(options_, target_dir.get(), &progress_, &errors_, progress);
  for (const PlannedItem& item : items_) {
    // Leaves the loop only: SyncDestination and the last progress call still follow.
    if (copier.Stopping(item.source)) break;
    // If an item of 100 bytes fails after 30, done_bytes still ends 100 above this mark; the max
    // below keeps it from going back when more was counted.
    const uint64_t done_before = progress_.done_bytes;
    RunItem(item, target_dir.get(), &copier);
    // Whatever could not be reached still counts as dealt with.
    progress_.done_bytes = std::max(progress_.done_bytes, done_before + item.bytes);
  }
  copier.SyncDestination(destination_);
  progress(progress_);
  return errors_.empty();
}

void CopyJob::RunItem(const PlannedItem& item, int target_dir, TreeCopier* copier) {
  // The descriptor serves only as a base for names, so O_PATH is enough. It stays open until this
  // method returns, as the Entry below holds just its number.
  UniqueFd source_dir(::open(item.source_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!source_dir.valid()) {
    copier->Fail(errno, item.source, "open");
    return;
  }
  const Entry source{source_dir.get(), item.source_name, item.source};
  const Entry target{target_dir, item.target_name, item.target};
  if (options_.move && MoveByRename(source, target, item, copier)) return;
  // Across file systems a move is a copy that removes what it copied.
  copier->CopyItem(source, target, options_.move);
}

// True when the item was dealt with (moved, kept or failed) without copying.
bool CopyJob::MoveByRename(const Entry& source, const Entry& target, const PlannedItem& item, TreeCopier* copier) {
  struct stat existing;
  const bool exists = ::fstatat(target.dir_fd, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  const bool is_dir = S_ISDIR(item.source_stat.st_mode);
  if (exists && !is_dir && KeepsExisting(options_, existing, item.source_stat)) {
    ++progress_.files_skipped;
    return true;
  }
  // Should a target appear after the fstatat above, RENAME_NOREPLACE makes the rename fail with
  // EEXIST rather than replace it.
  const unsigned flags = options_.no_clobber ? RENAME_NOREPLACE : 0;
  if (::renameat2(source.dir_fd, source.name.c_str(), target.dir_fd, target.name.c_str(), flags) == 0) {
    copier->CountMoved(item.source, item.bytes);
    return true;
  }
  // A directory that is there already is merged into, file by file.
  if (errno == EXDEV || (errno == EEXIST && is_dir)) return false;
  // Only a non-directory gets here with EEXIST: its target appeared after the check, and it counts
  // as skipped like one found earlier.
  if (errno == EEXIST && options_.no_clobber) {
    ++progress_.files_skipped;
  } else {
    copier->Fail(errno, item.source, "rename");
  }
  return true;
}

}  // namespace copy
}  // namespace torq
