#include "taskcontrol/worker_process.h"

#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "common/unique_fd.h"
#include "liveness/zorva_proc.h"
#include "webapi/json_read.h"
#include "webapi/task_data_keys.h"

namespace Brackenmoor {
namespace {

constexpr char kPidStart[] = "pid_start";

bool IsTheWorker(const WorkerProcess& worker) {
  uint64_t start_time = 0;
  return ReadProcStartTime(worker.pid, &start_time) && start_time == worker.start_time;
}

}  // namespace

WorkerProcess WorkerOf(const Json::Value& data) {
  WorkerProcess worker;
  if (!data.isObject()) return worker;
  int pid = 0;
  if (data.isMember(task_data::kPid) && ReadInt32(data[task_data::kPid], &pid) && pid > 0) worker.pid = pid;
  const Json::Value& start = data.get(kPidStart, Json::Value());
  if (start.isIntegral() && start.isUInt64()) {
    worker.has_start = true;
    worker.start_time = start.asUInt64();
  }
  return worker;
}

bool WorkerRuns(const WorkerProcess& worker) {
  if (worker.pid <= 0) return true;
  if (ZORVAProcAlive(worker.pid) == 0) return false;
  if (!worker.has_start) return true;
  uint64_t start_time = 0;
  // Unreadable: gone meanwhile, or hidden by /proc; the liveness test tells.
  if (!ReadProcStartTime(worker.pid, &start_time)) return ZORVAProcAlive(worker.pid) != 0;
  return start_time == worker.start_time;
}

bool TerminateWorker(const WorkerProcess& worker) {
  if (worker.pid <= 0 || !worker.has_start) return false;
  // The descriptor holds the process that has the id now. The worker wrote
  // its start time before the record was read, so if the process with the
  // id has that start time after the descriptor was taken, the descriptor
  // holds the worker.
  torq::UniqueFd process(pidfd_open(worker.pid, 0));
  if (!process.valid() || !IsTheWorker(worker) || ZORVAProcAlive(worker.pid) == 0) return false;
  return pidfd_send_signal(process.get(), SIGTERM, nullptr, 0) == 0;
}

}  // namespace Brackenmoor
