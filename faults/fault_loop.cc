/*
 * Measures how many SQLite calls of one kind an operation makes, then repeats it with chosen calls
 * failing; a separate helper counts open descriptors. Each round goes prepare, arm, operation,
 * disarm, check, so the caller's check runs with no fault armed.
 */
#include "faults/fault_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace torq {
namespace faults {

LoopCount RunSqliteFaultLoop(const FaultLoop& loop, SqliteFault kind) {
  InstallSqliteFaults();
  LoopCount count;
  loop.prepare();
  ArmSqliteFault(kind, 0);
  loop.operation();
  count.calls = SqliteCallsCounted();
  ArmSqliteFault(SqliteFault::kNone, 0);
  loop.check(false);
  // Past kMaxRuns calls (allocations, mostly) every k-th call fails, so
  // that the whole set stays within minutes on two cores.
  const uint64_t stride = count.calls <= kMaxRuns ? 1 : (count.calls + kMaxRuns - 1) / kMaxRuns;
  // With 1200 calls the stride is (1200 + 499) / 500 = 3, so calls 1, 4, 7 up to 1198 fail, in 400
  // runs.
  for (uint64_t n = 1; n <= count.calls && !::testing::Test::HasFatalFailure(); n += stride) {
    ++count.runs;
    SCOPED_TRACE(loop.name + ", " + SqliteFaultName(kind) + " at call " + std::to_string(n));
    loop.prepare();
    ArmSqliteFault(kind, n);
    loop.operation();
    const bool injected = SqliteFaultInjected();
    ArmSqliteFault(SqliteFault::kNone, 0);
    if (injected) ++count.injected;
    loop.check(injected);
  }
  std::printf("[ FAULTS   ] %s, %s: %llu calls, %llu runs, %llu faults injected\n", loop.name.c_str(),
              SqliteFaultName(kind), static_cast<unsigned long long>(count.calls),
              static_cast<unsigned long long>(count.runs), static_cast<unsigned long long>(count.injected));
  return count;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    // The descriptor that opendir itself holds is counted too, so compare results only with each
    // other.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace faults
}  // namespace torq
