// A copy job as a task in the invoking user's task store, where the web file
// manager lists it: the task data record, the progress, the finished flag.
#ifndef TORQ_COPY_COPY_TASK_H_
#define TORQ_COPY_COPY_TASK_H_

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "copy/copy_job.h"

namespace KEL {
class TaskWriter;
}

namespace torq {
namespace copy {

extern const char kCopyTaskPrefix[];  // "Brackenmoor_"

// What the task record says about the job besides its progress.
struct CopyTaskInfo {
  std::vector<std::string> sources;
  std::string destination;
  bool move = false;
  uint64_t total_bytes = 0;
};

// Who does the work: "pid" and "pid_start" (field 22 of /proc/PID/stat,
// its start time), so that a later reader can tell this process from one
// that took its pid over.
struct CopyWorker {
  pid_t pid = 0;  // 0: no worker yet, both left out
  uint64_t start_time = 0;
};

// The worker `pid` as /proc shows it; pid_start 0 when it cannot be read.
CopyWorker DescribeWorker(pid_t pid);

// The task data record. `errors` is given only once the job is over, as
// "errors" marks a task done: the first 100 (each with its "code", "path",
// "cause" and "reason"), "error_count" and "error_causes" (each cause once,
// with its words, code and count, the most frequent first), so that a
// record stays small however many items fail. `cancelled` adds
// "cancelled": true.
Json::Value CopyTaskRecord(const CopyTaskInfo& info, const CopyProgress& progress, const CopyWorker& worker,
                           const std::vector<CopyError>* errors, bool cancelled = false);

class CopyTask {
 public:
  // Creates the task with its first record, before any worker runs.
  static Status Create(const std::string& user_name, const CopyTaskInfo& info, std::unique_ptr<CopyTask>* task);
  // Opens the store again for a task made by Create: a worker started with
  // fork(2) needs its own connection.
  static Status Attach(const std::string& user_name, const std::string& task_id, const CopyTaskInfo& info,
                       std::unique_ptr<CopyTask>* task);
  ~CopyTask();
  CopyTask(const CopyTask&) = delete;
  CopyTask& operator=(const CopyTask&) = delete;

  const std::string& id() const { return id_; }
  // Names the worker process in the record, at once.
  Status SetWorker(pid_t pid);
  // Writes the record and the progress, unless the last write is less than a
  // quarter second old.
  Status Update(const CopyProgress& progress);
  // The last record (with "errors" when there are any, "cancelled" when a
  // stop signal ended the job, and "finished_time", seconds since the
  // epoch), progress 100, and the task marked
  // finished, only once that record is written: a task is never finished
  // under an earlier record.
  Status Finish(const CopyProgress& progress, const std::vector<CopyError>& errors, bool cancelled);
  Status Remove();

 private:
  CopyTask(std::unique_ptr<KEL::TaskWriter> writer, std::string id, CopyTaskInfo info);
  Status Write(const CopyProgress& progress);

  std::unique_ptr<KEL::TaskWriter> writer_;
  const std::string id_;
  const CopyTaskInfo info_;
  CopyWorker worker_;
  CopyProgress last_;
  std::chrono::steady_clock::time_point last_write_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_COPY_TASK_H_
