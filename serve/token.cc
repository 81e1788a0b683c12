#include "serve/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"
#include "common/random_token.h"
#include "common/unique_fd.h"
#include "taskstore/store_path.h"

namespace torq {
namespace host {

using torq::UniqueFd;

namespace {

constexpr size_t kTokenBytes = 16;
const char kRootTokenDir[] = "/run/torq/tokens";
const char kOwnTokenFileName[] = "serve.token";

torq::Status ErrnoStatus(const std::string& what) {
  return torq::Status::IOError(what + ": " + std::strerror(errno));
}

// mkdir -p as the caller, each new directory with `mode`. The directories
// on the way are opened as paths alone: one that others may search but
// not read is passed too.
torq::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty() || path[0] != '/') return torq::Status::InvalidArgument("'" + path + "' is not absolute");
  UniqueFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (fd.valid() && start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (mkdirat(fd.get(), part.c_str(), mode) != 0 && errno != EEXIST) return ErrnoStatus("cannot create " + path);
    fd = UniqueFd(openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd.valid()) return ErrnoStatus("cannot open " + path);
  return torq::Status::OK();
}

// The directory itself is no link, belongs to `owner` and is writable by
// no one else (with `forbidden` bits of its mode clear).
torq::Status OpenKeptDir(const std::string& dir, uid_t owner, mode_t forbidden, UniqueFd* fd) {
  UniqueFd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return ErrnoStatus("cannot open " + dir);
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return ErrnoStatus("cannot examine " + dir);
  if (st.st_uid != owner || (st.st_mode & forbidden) != 0) {
    return torq::Status::PermissionDenied(dir + " must belong to uid " + std::to_string(owner) +
                                          " and be closed to others");
  }
  *fd = std::move(opened);
  return torq::Status::OK();
}

bool IsTokenText(const std::string& text) {
  return text.size() == 2 * kTokenBytes + 1 && text.back() == '\n' &&
         text.find_first_not_of("0123456789abcdef") == 2 * kTokenBytes;
}

// The token in the file when it is a regular file of the user's alone,
// closed to others, holding a token and nothing else.
bool ReadKeptToken(int dir_fd, const std::string& name, const ServedUser& user, std::string* token) {
  UniqueFd file(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user.uid ||
      (st.st_mode & 077) != 0 || st.st_nlink != 1) {
    return false;
  }
  char buffer[2 * kTokenBytes + 2];
  const ssize_t n = read(file.get(), buffer, sizeof(buffer));
  if (n <= 0) return false;
  const std::string text(buffer, static_cast<size_t>(n));
  if (!IsTokenText(text)) return false;
  *token = text.substr(0, 2 * kTokenBytes);
  return true;
}

// A new file under a name of its own, renamed over the old one once it is
// complete and on disk.
torq::Status ReplaceFile(int dir_fd, const std::string& name, const ServedUser& user, const std::string& content) {
  std::string suffix;
  torq::Status s = torq::RandomHex(8, &suffix);
  if (!s.ok()) return s;
  const std::string temp = "." + name + "." + suffix;
  UniqueFd file(openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return ErrnoStatus("cannot create the token file");
  if (geteuid() == 0 && fchown(file.get(), user.uid, user.gid) != 0) s = ErrnoStatus("cannot hand over the token file");
  if (s.ok() && !torq::WriteAll(file.get(), content).ok()) s = ErrnoStatus("cannot write the token file");
  if (s.ok() && fsync(file.get()) != 0) s = ErrnoStatus("cannot sync the token file");
  if (s.ok() && renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) s = ErrnoStatus("cannot place the token file");
  if (!s.ok()) {
    unlinkat(dir_fd, temp.c_str(), 0);
    return s;
  }
  fsync(dir_fd);
  return torq::Status::OK();
}

}  // namespace

torq::Status NewToken(std::string* token) { return torq::RandomHex(kTokenBytes, token); }

namespace {

std::string TokenDir(const ServedUser& user, bool server_is_root) {
  const char* chosen = std::getenv("TORQ_TOKEN_DIR");
  if (chosen != nullptr && chosen[0] == '/') return chosen;
  if (server_is_root) return kRootTokenDir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/torq";
  return user.home + "/.local/state/torq";
}

}  // namespace

torq::Status TokenFile::Open(const ServedUser& user, bool fresh, std::unique_ptr<TokenFile>* file) {
  const bool server_is_root = geteuid() == 0;
  if (server_is_root && !KEL::IsValidStoreUserName(user.name)) {
    return torq::Status::InvalidArgument("no token file for a user named '" + user.name + "'");
  }
  const std::string dir = TokenDir(user, server_is_root);
  const std::string name = server_is_root ? user.name + ".token" : kOwnTokenFileName;
  // Root's directory may be searched by all, so each user reaches his own
  // file; only its owner reads the file.
  torq::Status s = MakeDirs(dir, server_is_root ? 0711 : 0700);
  UniqueFd dir_fd;
  if (s.ok()) s = OpenKeptDir(dir, geteuid(), server_is_root ? 022 : 077, &dir_fd);
  if (!s.ok()) return s;
  std::string token;
  if (!fresh && ReadKeptToken(dir_fd.get(), name, user, &token)) {
    file->reset(new TokenFile(token, dir + "/" + name, true));
    return torq::Status::OK();
  }
  s = NewToken(&token);
  if (s.ok()) s = ReplaceFile(dir_fd.get(), name, user, token + "\n");
  if (!s.ok()) return s;
  file->reset(new TokenFile(token, dir + "/" + name, false));
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
