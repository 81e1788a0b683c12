/*
 * Asks the kernel, through system calls and /proc, how many processors this process may run on and
 * how much memory the machine or a process with its children has, falling back to 1 processor or 0
 * bytes.
 */
#include "serve/machine_size.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

uint64_t OwnResidentBytes(pid_t pid) {
  // statm: size resident shared text lib data dirty, in pages.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0, shared = 0;
  // With more shared than resident pages the unsigned subtraction below would wrap to a huge
  // figure.
  if (!(statm >> size >> resident >> shared) || shared > resident) return 0;
  return (resident - shared) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

uint64_t PrivateResidentBytes(pid_t pid) {
  if (pid <= 0) return 0;
  uint64_t bytes = OwnResidentBytes(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  // Direct children only, not theirs; one whose statm is gone by now adds 0.
  for (pid_t child = 0; children >> child;) bytes += OwnResidentBytes(child);
  return bytes;
}

}  // namespace host
}  // namespace torq
