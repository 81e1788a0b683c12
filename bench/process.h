// Child processes of the bench: programs timed from start to exit, and
// work whose peak memory is read in a process of its own.
#ifndef TORQ_BENCH_PROCESS_H_
#define TORQ_BENCH_PROCESS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq_bench {

// Starts the program (its output thrown away), waits for it and fails
// unless it exits 0. `seconds` is the time from start to exit.
torq::Status TimeProgram(const std::vector<std::string>& argv, double* seconds);

// Runs `work` in a forked child and gives how far the child's resident
// memory rose above what it held when the work began.
torq::Status PeakMemoryOf(const std::function<torq::Status()>& work, uint64_t* peak_bytes);

}  // namespace torq_bench

#endif  // TORQ_BENCH_PROCESS_H_
