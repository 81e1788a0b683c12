#include "copy/temp_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

#include "liveness/zorva_proc.h"

namespace torq {
namespace copy {

namespace {

constexpr char kPrefix[] = ".torq-copy.";
constexpr char kPartSuffix[] = ".part";

// Parses a positive decimal number from `text` at `*pos` without leading
// zeros, moving `*pos` past it.
bool ParseNumber(const std::string& text, size_t* pos, long long* value) {
  const size_t start = *pos;
  long long number = 0;
  while (*pos < text.size() && std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    if (number > (std::numeric_limits<int>::max() - 9) / 10) return false;
    number = number * 10 + (text[*pos] - '0');
    ++*pos;
  }
  if (*pos == start || text[start] == '0') return false;
  *value = number;
  return true;
}

}  // namespace

std::string NextTempName(const char* suffix) {
  static unsigned counter = 0;
  return kPrefix + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." + suffix;
}

pid_t TempNamePid(const std::string& name) {
  const size_t prefix_size = sizeof kPrefix - 1;
  const size_t suffix_size = sizeof kPartSuffix - 1;
  if (name.size() <= prefix_size + suffix_size || name.compare(0, prefix_size, kPrefix) != 0 ||
      name.compare(name.size() - suffix_size, suffix_size, kPartSuffix) != 0) {
    return 0;
  }
  size_t pos = prefix_size;
  long long pid = 0;
  long long serial = 0;
  if (!ParseNumber(name, &pos, &pid) || pos >= name.size() || name[pos] != '.') return 0;
  ++pos;
  if (!ParseNumber(name, &pos, &serial) || pos != name.size() - suffix_size) return 0;
  return static_cast<pid_t>(pid);
}

bool RemoveStaleTemps(int dir_fd) {
  // Its own open file, so that reading it moves no offset of `dir_fd`.
  const int own_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own_fd < 0) return false;
  DIR* dir = ::fdopendir(own_fd);
  if (dir == nullptr) {
    ::close(own_fd);
    return false;
  }
  std::vector<std::string> stale;
  while (const struct dirent* entry = ::readdir(dir)) {
    const pid_t pid = TempNamePid(entry->d_name);
    if (pid != 0 && pid != ::getpid() && ZORVAProcAlive(pid) == 0) stale.push_back(entry->d_name);
  }
  ::closedir(dir);
  // A directory of that name is not one of ours: unlinkat leaves it.
  for (const std::string& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
  return true;
}

}  // namespace copy
}  // namespace torq
