// Loops in the manner of SQLite's fault tests: an operation is run once to
// count the calls of one kind that it makes, then once for each N with call
// N failing, and after each run the caller's invariants are checked. The
// number of faults injected is printed, so that a loop that stopped
// reaching its calls shows.
#ifndef TORQ_FAULTS_FAULT_LOOP_H_
#define TORQ_FAULTS_FAULT_LOOP_H_

#include <cstdint>
#include <functional>
#include <string>

#include "faults/sqlite_faults.h"

namespace torq {
namespace faults {

struct FaultLoop {
  std::string name;
  // Puts the files back as they were before each run.
  std::function<void()> prepare;
  std::function<void()> operation;
  // After each run; `injected` tells whether the fault was reached.
  std::function<void(bool injected)> check;
};

struct LoopCount {
  uint64_t calls = 0;
  uint64_t runs = 0;
  uint64_t injected = 0;
};

// Runs of one loop at most: beyond, every k-th call fails.
constexpr uint64_t kMaxRuns = 500;

// Every call of `kind` that `loop.operation` makes fails once, in turn.
LoopCount RunSqliteFaultLoop(const FaultLoop& loop, SqliteFault kind);

// Descriptors this process has open, for a check that none leaked.
int OpenDescriptors();

}  // namespace faults
}  // namespace torq

#endif  // TORQ_FAULTS_FAULT_LOOP_H_
