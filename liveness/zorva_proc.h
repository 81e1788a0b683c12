// Whether a worker process still runs.
#ifndef TORQ_LIVENESS_ZORVA_PROC_H_
#define TORQ_LIVENESS_ZORVA_PROC_H_

#include <cstdint>

// Non-zero when a process with that id exists and is not a zombie (a process
// of another user counts as alive); zero when none does. An id of zero or
// below names no single process: it answers non-zero, so that no task is ever
// removed on a guess, and nothing is signalled.
int ZORVAProcAlive(int pid);

// The start time of the process (field 22 of /proc/PID/stat, clock ticks
// after boot): with the id, it names one process for good, since an id can
// be reused but not within the same tick. False when there is none, or
// /proc does not show it.
bool ReadProcStartTime(int pid, uint64_t* start_time);

#endif  // TORQ_LIVENESS_ZORVA_PROC_H_
