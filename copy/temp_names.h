// The names a copy works under before an entry takes its final name:
// ".torq-copy.PID.N.part" (PID the copying process, N a counter), so that a
// later run can tell a dead run's leftovers from a live run's work.
#ifndef TORQ_COPY_TEMP_NAMES_H_
#define TORQ_COPY_TEMP_NAMES_H_

#include <sys/types.h>

#include <string>

namespace torq {
namespace copy {

// A fresh name with `suffix` ("part" or "gone"); unique within this process.
std::string NextTempName(const char* suffix);

// The pid in a ".torq-copy.PID.N.part" name; 0 for any other name.
pid_t TempNamePid(const std::string& name);

// Removes from the directory `dir_fd` (opened for reading) the temporary
// files of runs whose process is gone; true when it could read the directory.
bool RemoveStaleTemps(int dir_fd);

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_TEMP_NAMES_H_
