// What the server sizes itself by: the processors it may run on and the
// machine's memory.
#ifndef TORQ_SERVE_MACHINE_SIZE_H_
#define TORQ_SERVE_MACHINE_SIZE_H_

#include <sys/types.h>

#include <cstdint>

namespace torq {
namespace host {

// The processors this process may run on (its affinity, so that taskset
// counts), at least 1.
int UsableProcessors();

// The machine's physical memory in bytes; 0 when unknown.
uint64_t PhysicalMemoryBytes();

// The memory a process and its children hold of their own (resident and
// not shared), in bytes; 0 when it cannot be read. Any process may read
// this of any other, as the unprivileged front does of the root helper's
// workers.
uint64_t PrivateResidentBytes(pid_t pid);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_MACHINE_SIZE_H_
