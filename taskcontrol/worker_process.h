// The worker process that a task's data record names by "pid" and
// "pid_start", and whether that very process still runs.
#ifndef TORQ_TASKCONTROL_WORKER_PROCESS_H_
#define TORQ_TASKCONTROL_WORKER_PROCESS_H_

#include <json/value.h>

#include <cstdint>

namespace Brackenmoor {

struct WorkerProcess {
  int pid = 0;                 // 0: the record names no readable pid
  bool has_start = false;      // whether it names a readable "pid_start"
  uint64_t start_time = 0;     // field 22 of /proc/PID/stat
};

WorkerProcess WorkerOf(const Json::Value& data);

// True while the worker runs. A record without a pid answers true, as the
// liveness test does, so that no task is taken for stopped on a guess; with
// a start time, another process that got the id counts as the worker gone.
bool WorkerRuns(const WorkerProcess& worker);

// Sends SIGTERM to the worker only when the process with its id has its
// start time, and only to that process even if the id is reused meanwhile.
// True when it was signalled.
bool TerminateWorker(const WorkerProcess& worker);

}  // namespace Brackenmoor

#endif  // TORQ_TASKCONTROL_WORKER_PROCESS_H_
