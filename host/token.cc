/*
 * Makes random access tokens, compares them, and keeps one in a private file that is removed when
 * its TokenFile is destroyed. Write chooses a directory by whether the process runs as root,
 * creates it, opens and checks it, then replaces the token file there; a failed step skips the
 * rest. The checked directory descriptor passes to the TokenFile, so the removal acts on the same
 * directory even if its path has changed meanwhile.
 */
#include "host/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "taskstore/store_path.h"
#include "taskstore/task_writer.h"

namespace TORQ {

namespace {

// Written as hex, 16 bytes make a token of 32 characters.
constexpr size_t kTokenBytes = 16;
const char kTokenFileName[] = "serve.token";

// Reads errno, so it must be called before anything else can change it.
torq::Status ErrnoStatus(const std::string& what) {
  return torq::Status::IOError(what + ": " + std::strerror(errno));
}

torq::Status RandomBytes(unsigned char* out, size_t size) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoStatus("no random bytes from the kernel");
    done += static_cast<size_t>(n);
  }
  return torq::Status::OK();
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// mkdir -p as the caller, each new directory 0700: used for a user's own
// directories only, never as root. The directories on the way are opened
// as paths alone: one that others may search but not read is passed too.
torq::Status MakeOwnDirs(const std::string& path) {
  if (path.empty() || path[0] != '/') return torq::Status::InvalidArgument("'" + path + "' is not absolute");
  UniqueFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  // Each directory is created and opened relative to the one before. If an open fails, the
  // descriptor is invalid, the loop stops and the error is reported below.
  while (fd.valid() && start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    // Skips the empty parts that doubled slashes leave: "/a//b/" gives "a", "" and "b".
    if (part.empty() || part == ".") continue;
    // An existing name is fine here. If it is not a directory, the O_DIRECTORY open that follows
    // fails.
    if (mkdirat(fd.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus("cannot create " + path);
    fd = UniqueFd(openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd.valid()) return ErrnoStatus("cannot open " + path);
  return torq::Status::OK();
}

// Root keeps the token beside the user's tasks; the store's own producer
// code makes that directory, with the owner and mode it checks for.
torq::Status MakeDirs(const std::string& dir, const ServedUser& user, bool server_is_root) {
  if (!server_is_root) return MakeOwnDirs(dir);
  // The writer is opened only for the directories this creates, and is dropped on return.
  std::unique_ptr<KEL::TaskWriter> writer;
  return KEL::TaskWriter::Open(user.name, &writer);
}

torq::Status OpenPrivateDir(const std::string& dir, const ServedUser& user, UniqueFd* fd) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. Owner and mode are then read
  // from the open descriptor, so the directory examined is the one used afterwards.
  UniqueFd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return ErrnoStatus("cannot open " + dir);
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return ErrnoStatus("cannot examine " + dir);
  // The mask covers all group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
  if (st.st_uid != user.uid || (st.st_mode & 077) != 0) {
    return torq::Status::PermissionDenied(dir + " must belong to " + user.name + " and be closed to others");
  }
  *fd = std::move(opened);
  return torq::Status::OK();
}

torq::Status WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoStatus("cannot write the token file");
    done += static_cast<size_t>(n);
  }
  return torq::Status::OK();
}

// A new file under a name of its own, renamed over the old one once it is
// complete and on disk.
torq::Status ReplaceFile(int dir_fd, const ServedUser& user, const std::string& content) {
  unsigned char suffix[8];
  torq::Status s = RandomBytes(suffix, sizeof(suffix));
  if (!s.ok()) return s;
  const std::string temp = std::string(".") + kTokenFileName + "." + Hex(suffix, sizeof(suffix));
  // O_EXCL makes the open fail if the name exists, so no earlier file is reused. The mode is 0600
  // from the start, before any content is in it.
  UniqueFd file(openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return ErrnoStatus("cannot create the token file");
  // A file created by root belongs to root, so it is handed to the served user before it gets its
  // final name.
  if (geteuid() == 0 && fchown(file.get(), user.uid, user.gid) != 0) s = ErrnoStatus("cannot hand over the token file");
  if (s.ok()) s = WriteAll(file.get(), content);
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (s.ok() && fsync(file.get()) != 0) s = ErrnoStatus("cannot sync the token file");
  if (s.ok() && renameat(dir_fd, temp.c_str(), dir_fd, kTokenFileName) != 0) s = ErrnoStatus("cannot place the token file");
  // The temporary file is removed after a failure, and an older token file keeps its content.
  if (!s.ok()) {
    unlinkat(dir_fd, temp.c_str(), 0);
    return s;
  }
  // Syncing the directory makes the rename itself last through a crash.
  fsync(dir_fd);
  return torq::Status::OK();
}

}  // namespace

torq::Status NewToken(std::string* token) {
  unsigned char bytes[kTokenBytes];
  torq::Status s = RandomBytes(bytes, sizeof(bytes));
  if (!s.ok()) return s;
  *token = Hex(bytes, sizeof(bytes));
  return torq::Status::OK();
}

// Looks at all bytes instead of stopping at the first difference, so the time taken does not show
// how many leading characters were right. An empty expected token matches nothing, not even an
// empty one.
bool TokensEqual(const std::string& expected, const std::string& given) {
  if (expected.size() != given.size() || expected.empty()) return false;
  unsigned char differences = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    differences |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return differences == 0;
}

namespace {

std::string TokenFileDir(const ServedUser& user, bool server_is_root) {
  if (server_is_root) {
    std::string root;
    // An empty result means that the store names no root for this user, and Write turns it into an
    // error.
    return KEL::StoreRoot(user.name, &root) ? root + "/" + user.name : std::string();
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime directory is ignored in favour of the one under the user's home.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/torq";
  return user.home + "/.local/state/torq";
}

}  // namespace

torq::Status TokenFile::Write(const ServedUser& user, const std::string& token, std::unique_ptr<TokenFile>* file) {
  const bool server_is_root = geteuid() == 0;
  const std::string dir = TokenFileDir(user, server_is_root);
  if (dir.empty()) return torq::Status::InvalidArgument("no place for the token of user '" + user.name + "'");
  torq::Status s = MakeDirs(dir, user, server_is_root);
  UniqueFd dir_fd;
  if (s.ok()) s = OpenPrivateDir(dir, user, &dir_fd);
  // The file ends with a newline that is not part of the token, so a reader has to strip it.
  if (s.ok()) s = ReplaceFile(dir_fd.get(), user, token + "\n");
  if (!s.ok()) return s;
  file->reset(new TokenFile(std::move(dir_fd), dir + "/" + kTokenFileName));
  return torq::Status::OK();
}

TokenFile::~TokenFile() { unlinkat(dir_fd_.get(), kTokenFileName, 0); }

}  // namespace TORQ
