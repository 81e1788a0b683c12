/*
 * Reads a whole directory into memory, sorts it and fills a JSON page with one slice of it. The
 * full read comes first because the total and the sort order depend on all names, while sizes and
 * times are fetched just for the entries on the page. Both steps use one descriptor, which the
 * directory stream keeps open until the function returns.
 */
#include "copymove/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/printable.h"
#include "common/unique_fd.h"

namespace Brackenmoor {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct Name {
  // The raw bytes as read, which fstatat and the sort need; EntryOf makes the form to show.
  std::string name;
  bool is_dir;
};

// What a name is, from the directory entry where it says so; a folder only
// when the entry itself is one (a link to a folder is a link).
bool IsDirectory(int dir_fd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  // Some file systems give no type, so such an entry costs one fstatat; if that fails it counts as
  // no folder.
  struct stat st;
  return fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

const char* TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

Json::Value EntryOf(int dir_fd, const Name& name) {
  Json::Value entry(Json::objectValue);
  const std::string shown = torq::ValidUtf8Text(name.name);
  entry["name"] = shown;
  if (shown != name.name) entry["invalid_name"] = true;
  struct stat st;
  if (fstatat(dir_fd, name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was read: listed as it was, without details.
    entry["type"] = name.is_dir ? "dir" : "other";
    return entry;
  }
  entry["type"] = TypeOf(st.st_mode);
  entry["size"] = Json::Value(static_cast<Json::UInt64>(st.st_size));
  entry["mtime"] = Json::Value(static_cast<Json::Int64>(st.st_mtime));
  return entry;
}

}  // namespace

torq::Status BrowseDirectory(const std::string& path, uint64_t offset, uint64_t limit, Json::Value* page, int* err) {
  torq::UniqueFd opened(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    *err = errno;
    return torq::Status::IOError("cannot open " + path);
  }
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(opened.get()));
  if (dir == nullptr) {
    *err = errno;
    return torq::Status::IOError("cannot read " + path);
  }
  // Up to here `opened` closes the descriptor on an error; from now on closedir does, and two
  // owners would close it twice.
  const int fd = opened.Release();  // the stream owns it now
  std::vector<Name> names;
  // readdir returns null both at the end and on failure, so errno must be 0 before each call; it
  // is cleared again in the loop because IsDirectory may set it.
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back({entry->d_name, IsDirectory(fd, entry)});
    }
    errno = 0;
  }
  if (errno != 0) {
    *err = errno;
    return torq::Status::IOError("cannot read " + path);
  }
  std::sort(names.begin(), names.end(),
            [](const Name& a, const Name& b) { return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name; });
  Json::Value& out = *page;
  out["path"] = torq::ValidUtf8Text(path);
  out["total"] = Json::Value(static_cast<Json::UInt64>(names.size()));
  out["offset"] = Json::Value(static_cast<Json::UInt64>(offset));
  out["entries"] = Json::Value(Json::arrayValue);
  const uint64_t size = limit == 0 ? kMaxBrowseLimit : std::min(limit, kMaxBrowseLimit);
  // Clamped first, so that the next line cannot wrap: with 7 names, offset 5 and size 10 give 5 to
  // 7, and a huge offset gives an empty page.
  const uint64_t begin = std::min<uint64_t>(offset, names.size());
  const uint64_t end = begin + std::min<uint64_t>(names.size() - begin, size);
  for (uint64_t i = begin; i < end; ++i) out["entries"].append(EntryOf(fd, names[i]));
  return torq::Status::OK();
}

}  // namespace Brackenmoor
