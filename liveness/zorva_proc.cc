// Whether a worker process still runs, from a null signal and its /proc state.
#include "liveness/zorva_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether a process with that id exists, zombies included. A process of
// another user refuses the signal but exists all the same.
bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Reads /proc/<pid>/stat whole; false when it cannot be read.
bool ReadStat(pid_t pid, std::string* stat) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char chunk[512];
  ssize_t got;
  while ((got = read(fd.get(), chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    stat->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// The state letter follows the command name, which is in parentheses and may
// itself hold blanks and ')': only the last ')' ends it. '?' when unreadable.
char StateLetter(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return '?';
  return stat[name_end + 2];
}

}  // namespace

int ZORVAProcAlive(int pid) {
  if (pid <= 0) return 1;
  if (!Exists(pid)) return 0;
  std::string stat;
  if (!ReadStat(pid, &stat)) {
    // Gone meanwhile, or /proc hides it; only a second null signal can tell.
    return Exists(pid) ? 1 : 0;
  }
  const char state = StateLetter(stat);
  return state == 'Z' || state == 'X' ? 0 : 1;
}
