#include "serve/machine_size.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

namespace {

// The text of a small file of /proc; "" when it cannot be read. Plain
// reads: a worker given back is measured at every request, on the way to
// its reply.
std::string ProcText(const std::string& path) {
  const torq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !torq::ReadAll(fd.get(), &text).ok()) return std::string();
  return text;
}

uint64_t OwnResidentBytes(pid_t pid) {
  // statm: size resident shared text lib data dirty, in pages.
  const std::string statm = ProcText("/proc/" + std::to_string(pid) + "/statm");
  char* end = nullptr;
  const char* at = statm.c_str();
  uint64_t fields[3] = {};
  for (uint64_t& field : fields) {
    field = std::strtoull(at, &end, 10);
    if (end == at) return 0;
    at = end;
  }
  const uint64_t resident = fields[1], shared = fields[2];
  if (shared > resident) return 0;
  return (resident - shared) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

uint64_t PrivateResidentBytes(pid_t pid) {
  if (pid <= 0) return 0;
  uint64_t bytes = OwnResidentBytes(pid);
  const std::string children = ProcText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  char* end = nullptr;
  for (const char* at = children.c_str();; at = end) {
    const long child = std::strtol(at, &end, 10);
    if (end == at || child <= 0) break;
    bytes += OwnResidentBytes(static_cast<pid_t>(child));
  }
  return bytes;
}

}  // namespace host
}  // namespace torq
