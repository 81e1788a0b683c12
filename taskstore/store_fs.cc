#include "taskstore/store_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "common/printable.h"
#include "common/unique_fd.h"
#include "taskstore/store_path.h"

namespace KEL {
namespace {

constexpr char kDbName[] = "tasks.db";
constexpr char kRootForSuperuser[] = "/var/lib/kel/tasks";
constexpr char kRootBelowHome[] = ".local/state/kel/tasks";

using torq::UniqueFd;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

torq::Status ErrnoStatus(int err, const std::string& what) {
  std::string message = what + ": " + ErrnoText(err);
  if (err == ENOENT) return torq::Status::NotFound(message);
  if (err == EACCES || err == EPERM || err == ELOOP) return torq::Status::PermissionDenied(message);
  return torq::Status::IOError(message);
}

bool EnvRoot(std::string* root) {
  const char* value = std::getenv("KEL_TASK_ROOT");
  if (value == nullptr || *value == '\0') return false;
  *root = value;
  return true;
}

// The store's root must not depend on the working directory.
torq::Status UsableRoot(const StoreUser& user, std::string* root) {
  *root = StoreRootOf(user);
  if (root->empty() || (*root)[0] != '/') {
    return torq::Status::InvalidArgument("task store root of user \"" + user.name + "\" is not an absolute path: \"" +
                                         torq::PrintableText(*root) + "\"");
  }
  return torq::Status::OK();
}

// SQLite refuses any symbolic link on the way when it opens without
// following links, so the root is named by its canonical path.
torq::Status RealPath(const std::string& path, std::string* real) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return ErrnoStatus(errno, "cannot resolve " + path);
  *real = resolved.get();
  return torq::Status::OK();
}

torq::Status CheckEntry(const struct stat& st, const StoreUser& user, mode_t type, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return torq::Status::PermissionDenied(path + " is a symbolic link");
  if ((st.st_mode & S_IFMT) != type) {
    return torq::Status::PermissionDenied(path + (type == S_IFDIR ? " is not a directory" : " is not a regular file"));
  }
  if (st.st_uid != user.uid) {
    return torq::Status::PermissionDenied(path + " is owned by uid " + std::to_string(st.st_uid) + ", not by user \"" +
                                          user.name + "\"");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return torq::Status::PermissionDenied(path + " is writable by group or others");
  }
  return torq::Status::OK();
}

// Looks at `name` below `parent_fd` without following a link. NotFound when
// it is missing.
torq::Status CheckEntryAt(int parent_fd, const std::string& name, const StoreUser& user, mode_t type,
                          const std::string& path) {
  struct stat st;
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return torq::Status::NotFound("no task store yet: " + path + " does not exist");
    return ErrnoStatus(errno, "cannot inspect " + path);
  }
  return CheckEntry(st, user, type, path);
}

// The user's directory, checked before and after it is opened so that a
// swap in between is noticed.
torq::Status OpenUserDir(int root_fd, const StoreUser& user, const std::string& path, UniqueFd* dir) {
  torq::Status s = CheckEntryAt(root_fd, user.name, user, S_IFDIR, path);
  if (!s.ok()) return s;
  UniqueFd fd(openat(root_fd, user.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus(errno, "cannot open " + path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ErrnoStatus(errno, "cannot inspect " + path);
  s = CheckEntry(st, user, S_IFDIR, path);
  if (!s.ok()) return s;
  *dir = std::move(fd);
  return torq::Status::OK();
}

torq::Status CheckStoreAt(int root_fd, const std::string& real_root, const StoreUser& user, const char* file_name,
                          std::string* db_path) {
  std::string dir_path = real_root + "/" + user.name;
  UniqueFd dir;
  torq::Status s = OpenUserDir(root_fd, user, dir_path, &dir);
  if (!s.ok()) return s;
  std::string file_path = dir_path + "/" + file_name;
  s = CheckEntryAt(dir.get(), file_name, user, S_IFREG, file_path);
  if (!s.ok()) return s;
  *db_path = file_path;
  return torq::Status::OK();
}

// Gives what this process just created to `owner` (null: the creator keeps
// it) and sets its mode whatever the file-creation mask.
torq::Status SetOwnerAndMode(int fd, const StoreUser* owner, mode_t mode, const std::string& path) {
  if (owner != nullptr && geteuid() != owner->uid && fchown(fd, owner->uid, owner->gid) != 0) {
    return ErrnoStatus(errno, "cannot give " + path + " to user \"" + owner->name + "\"");
  }
  if (fchmod(fd, mode) != 0) return ErrnoStatus(errno, "cannot set the mode of " + path);
  return torq::Status::OK();
}

// Removes the entry `name` of `dir_fd` that this process has just made, when
// it could not be opened or given to its owner. Left behind, a directory of
// root's in the user's place would refuse every later store of the user as
// "owned by uid 0".
torq::Status UndoNew(int dir_fd, const char* name, bool is_dir, const torq::Status& s) {
  unlinkat(dir_fd, name, is_dir ? AT_REMOVEDIR : 0);
  return s;
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// mkdir -p of the root, 0755. Below a user's home the new directories
// belong to that user, and no symbolic link is followed there: the user
// controls that tree, and a root process must not be steered out of it.
torq::Status MakeRoot(const StoreUser& user, const std::string& root, UniqueFd* root_fd) {
  std::string env_root;
  bool below_home = !EnvRoot(&env_root) && user.uid != 0;
  std::string path = below_home ? user.home : "/";
  // As paths: passing a directory needs its search right alone (0711).
  UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus(errno, "cannot open " + path);
  int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (below_home ? O_NOFOLLOW : 0);
  for (const std::string& part : PathComponents(below_home ? kRootBelowHome : root)) {
    path += (path.back() == '/' ? "" : "/") + part;
    UniqueFd next(openat(fd.get(), part.c_str(), flags));
    if (!next.valid() && errno == ENOENT) {
      const bool made = mkdirat(fd.get(), part.c_str(), 0755) == 0;
      if (!made && errno != EEXIST) return ErrnoStatus(errno, "cannot create " + path);
      // Its owner and mode are set through a descriptor that can change them.
      next = UniqueFd(openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      torq::Status s = next.valid() ? SetOwnerAndMode(next.get(), below_home ? &user : nullptr, 0755, path)
                                    : ErrnoStatus(errno, "cannot open " + path);
      if (!s.ok()) return made ? UndoNew(fd.get(), part.c_str(), true, s) : s;
    }
    if (!next.valid()) return ErrnoStatus(errno, "cannot open " + path);
    fd = std::move(next);
  }
  *root_fd = std::move(fd);
  return torq::Status::OK();
}

torq::Status MakeUserDir(int root_fd, const StoreUser& user, const std::string& path) {
  if (mkdirat(root_fd, user.name.c_str(), 0700) != 0) {
    return errno == EEXIST ? torq::Status::OK() : ErrnoStatus(errno, "cannot create " + path);
  }
  UniqueFd dir(openat(root_fd, user.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  torq::Status s = dir.valid() ? SetOwnerAndMode(dir.get(), &user, 0700, path) : ErrnoStatus(errno, "cannot open " + path);
  return s.ok() ? s : UndoNew(root_fd, user.name.c_str(), true, s);
}

torq::Status MakeDbFile(int dir_fd, const StoreUser& user, const char* file_name, const std::string& path) {
  UniqueFd file(openat(dir_fd, file_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return errno == EEXIST ? torq::Status::OK() : ErrnoStatus(errno, "cannot create " + path);
  torq::Status s = SetOwnerAndMode(file.get(), &user, 0600, path);
  return s.ok() ? s : UndoNew(dir_fd, file_name, false, s);
}

// The directory at the absolute `path`, each component opened without
// following a link; invalid when any of them is missing or a link.
UniqueFd OpenDirWithoutLinks(const std::string& path) {
  UniqueFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& part : PathComponents(path)) {
    if (!fd.valid()) break;
    fd = UniqueFd(openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

bool OnlyRootMayWrite(int dir_fd) {
  struct stat st;
  return fstat(dir_fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

torq::Status MakeUserDirInRootsRoot(const StoreUser& user) {
  std::string env_root;
  if (geteuid() != 0 || user.uid == 0 || !EnvRoot(&env_root) || env_root[0] != '/') return torq::Status::OK();
  UniqueFd root_fd = OpenDirWithoutLinks(env_root);
  if (!root_fd.valid() || !OnlyRootMayWrite(root_fd.get())) return torq::Status::OK();
  return MakeUserDir(root_fd.get(), user, env_root + "/" + user.name);
}

torq::Status LookupStoreUser(const std::string& name, StoreUser* user) {
  if (!IsValidStoreUserName(name)) {
    return torq::Status::InvalidArgument("user name \"" + torq::PrintableText(name) +
                                         "\" cannot have a task store");
  }
  torq::Status s = torq::LookUpUserByName(name, user);
  if (s.code() == torq::Status::Code::kNotFound) return torq::Status::NotFound("no such user \"" + name + "\"");
  return s;
}

std::string StoreRootOf(const StoreUser& user) {
  std::string root;
  if (EnvRoot(&root)) return root;
  if (user.uid == 0) return kRootForSuperuser;
  return user.home + "/" + kRootBelowHome;
}

torq::Status LocateStoreFile(const StoreUser& user, std::string* db_path) {
  return LocateUserFile(user, kDbName, db_path);
}

torq::Status CreateStoreFile(const StoreUser& user, std::string* db_path) {
  return CreateUserFile(user, kDbName, db_path);
}

torq::Status LocateUserFile(const StoreUser& user, const char* file_name, std::string* db_path) {
  std::string root;
  torq::Status s = UsableRoot(user, &root);
  if (!s.ok()) return s;
  std::string real_root;
  s = RealPath(root, &real_root);
  if (s.code() == torq::Status::Code::kNotFound) {
    return torq::Status::NotFound("no task store yet: " + root + " does not exist");
  }
  if (!s.ok()) return s;
  UniqueFd root_fd(open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return ErrnoStatus(errno, "cannot open " + real_root);
  return CheckStoreAt(root_fd.get(), real_root, user, file_name, db_path);
}

torq::Status CreateUserFile(const StoreUser& user, const char* file_name, std::string* db_path) {
  std::string root;
  torq::Status s = UsableRoot(user, &root);
  if (!s.ok()) return s;
  UniqueFd root_fd;
  s = MakeRoot(user, root, &root_fd);
  if (!s.ok()) return s;
  std::string real_root;
  s = RealPath(root, &real_root);
  if (!s.ok()) return s;
  std::string dir_path = real_root + "/" + user.name;
  s = MakeUserDir(root_fd.get(), user, dir_path);
  if (!s.ok()) return s;
  UniqueFd dir;
  s = OpenUserDir(root_fd.get(), user, dir_path, &dir);
  if (!s.ok()) return s;
  s = MakeDbFile(dir.get(), user, file_name, dir_path + "/" + file_name);
  if (!s.ok()) return s;
  return CheckStoreAt(root_fd.get(), real_root, user, file_name, db_path);
}

}  // namespace KEL
