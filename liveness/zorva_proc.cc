// Whether a worker process still runs, from a null signal and its /proc state.
#include "liveness/zorva_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

// Whether a process with that id exists, zombies included. A process of
// another user refuses the signal but exists all the same.
bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Reads /proc/<pid>/stat whole; false when it cannot be read.
bool ReadStat(pid_t pid, std::string* stat) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  torq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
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

// The fields after the command name, split at blanks; the first is field 3.
std::vector<std::string> FieldsAfterName(const std::string& stat) {
  std::vector<std::string> fields;
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

}  // namespace

bool ReadProcStartTime(int pid, uint64_t* start_time) {
  constexpr size_t kStartTimeField = 22 - 3;
  std::string stat;
  if (pid <= 0 || !ReadStat(pid, &stat)) return false;
  const std::vector<std::string> fields = FieldsAfterName(stat);
  if (fields.size() <= kStartTimeField) return false;
  const std::string& text = fields[kStartTimeField];
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *start_time = value;
  return true;
}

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
