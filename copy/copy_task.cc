/*
 * Turns the state of a copy job into one JSON record and stores it, with a percentage, as a task.
 * Create makes the task with a first record; a worker can then open its own writer through Attach,
 * name itself with SetWorker, report through Update and close with Finish. Every write rebuilds
 * the whole record from info_, worker_ and the progress, so a value must be kept in the object to
 * survive the next write. last_ holds the newest progress, written or not, and last_write_ spaces
 * out the writes of Update.
 */
#include "copy/copy_task.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "common/printable.h"
#include "copy/failure_reasons.h"
#include "liveness/zorva_proc.h"
#include "taskstore/task_writer.h"
#include "wfm/wfm.h"

namespace torq {
namespace copy {

const char kCopyTaskPrefix[] = "Brackenmoor_";

namespace {

constexpr std::chrono::milliseconds kUpdateInterval(250);

// A total of 0 gives 0 rather than a division by zero. done_bytes may pass the total, so the
// result is capped: 5 of 4 bytes would be 125 and becomes 100.
double Percent(const CopyProgress& progress) {
  if (progress.total_bytes == 0) return 0.0;
  const double percent = 100.0 * static_cast<double>(progress.done_bytes) / static_cast<double>(progress.total_bytes);
  return std::min(percent, 100.0);
}

// A record stays far below the store's bound on a property (1 MiB) however
// many items fail: the first failures, each path at most 6 bytes a byte
// once escaped, and beside them the count of every failure by cause.
constexpr size_t kMaxKeptErrors = 100;
// At six bytes a byte, 64 KiB of paths become at most 384 KiB of JSON.
constexpr size_t kMaxKeptPathBytes = 64 * 1024;

Json::Value ErrorEntry(const CopyError& error, const FailureReason& reason) {
  Json::Value entry(Json::objectValue);
  entry["code"] = WfmParseErrnoToError(error.err, error.path.c_str(), error.op.c_str());
  entry["path"] = torq::ValidUtf8Text(error.path);
  entry["cause"] = reason.cause;
  entry["reason"] = reason.words;
  return entry;
}

// One pass fills both the short list and the counts. path_bytes also grows for errors that are not
// kept, so once the limit is crossed no later, shorter path gets in: the kept errors are an
// unbroken run from the first.
void AddErrors(const std::vector<CopyError>& errors, Json::Value* record) {
  Json::Value kept(Json::arrayValue);
  size_t path_bytes = 0;
  std::map<std::string, Json::Value> causes;
  for (const CopyError& error : errors) {
    const FailureReason reason = ReasonOf(error);
    path_bytes += error.path.size();
    if (kept.size() < kMaxKeptErrors && path_bytes <= kMaxKeptPathBytes) kept.append(ErrorEntry(error, reason));
    Json::Value& cause = causes[reason.cause];
    // A new key gives a null value, filled from the first error with that cause. Its code stands
    // for the whole group, even when the group mixes errnos such as ENOSPC and EDQUOT.
    if (cause.isNull()) {
      cause["cause"] = reason.cause;
      cause["reason"] = reason.words;
      cause["code"] = WfmParseErrnoToError(error.err, error.path.c_str(), error.op.c_str());
      cause["count"] = 0;
    }
    cause["count"] = cause["count"].asUInt64() + 1;
  }
  std::vector<Json::Value> by_count;
  for (auto& [name, cause] : causes) by_count.push_back(std::move(cause));
  // The map yields causes in key order and the stable sort keeps that order among equal counts, so
  // the same errors give the same list.
  std::stable_sort(by_count.begin(), by_count.end(), [](const Json::Value& a, const Json::Value& b) {
    return a["count"].asUInt64() > b["count"].asUInt64();
  });
  (*record)["errors"] = std::move(kept);
  (*record)["error_count"] = Json::Value(static_cast<Json::UInt64>(errors.size()));
  (*record)["error_causes"] = Json::Value(Json::arrayValue);
  for (Json::Value& cause : by_count) (*record)["error_causes"].append(std::move(cause));
}

}  // namespace

CopyWorker DescribeWorker(pid_t pid) {
  CopyWorker worker;
  worker.pid = pid;
  if (!ReadProcStartTime(pid, &worker.start_time)) worker.start_time = 0;
  return worker;
}

Json::Value CopyTaskRecord(const CopyTaskInfo& info, const CopyProgress& progress, const CopyWorker& worker,
                           const std::vector<CopyError>* errors, bool cancelled) {
  Json::Value params(Json::objectValue);
  params["sources"] = Json::Value(Json::arrayValue);
  for (const std::string& source : info.sources) params["sources"].append(torq::ValidUtf8Text(source));
  params["destination"] = torq::ValidUtf8Text(info.destination);
  params["move"] = info.move;

  Json::Value record(Json::objectValue);
  record["api"] = "TORQ.Brackenmoor.CopyMove";
  record["method"] = "start";
  record["version"] = 1;
  record["params"] = params;
  record["path"] = torq::ValidUtf8Text(info.destination);
  record["total"] = Json::Value(static_cast<Json::UInt64>(std::max(info.total_bytes, progress.total_bytes)));
  record["processed_size"] = Json::Value(static_cast<Json::UInt64>(progress.copied_bytes));
  record["processing_path"] = torq::ValidUtf8Text(progress.current_path);
  record["files_copied"] = Json::Value(static_cast<Json::UInt64>(progress.files_copied));
  if (worker.pid != 0) {
    record["pid"] = static_cast<int>(worker.pid);
    record["pid_start"] = Json::Value(static_cast<Json::UInt64>(worker.start_time));
  }
  if (errors != nullptr) AddErrors(*errors, &record);
  if (cancelled) record["cancelled"] = true;
  return record;
}

CopyTask::CopyTask(std::unique_ptr<KEL::TaskWriter> writer, std::string id, CopyTaskInfo info)
    : writer_(std::move(writer)), id_(std::move(id)), info_(std::move(info)) {
  last_.total_bytes = info_.total_bytes;
}

// Defined here, where TaskWriter is a complete type: unique_ptr needs that to delete it, and the
// header only declares the class.
CopyTask::~CopyTask() = default;

Status CopyTask::Create(const std::string& user_name, const CopyTaskInfo& info, std::unique_ptr<CopyTask>* task) {
  std::unique_ptr<KEL::TaskWriter> writer;
  Status status = KEL::TaskWriter::Open(user_name, &writer);
  CopyProgress start;
  start.total_bytes = info.total_bytes;
  std::string id;
  // With its record at once: a task without one is listed as nothing.
  if (status.ok()) status = writer->CreateTask(kCopyTaskPrefix, CopyTaskRecord(info, start, CopyWorker(), nullptr), &id);
  // A failed Open skips CreateTask, and either failure leaves `*task` as it was.
  if (!status.ok()) return status;
  task->reset(new CopyTask(std::move(writer), id, info));
  return Status::OK();
}

Status CopyTask::Attach(const std::string& user_name, const std::string& task_id, const CopyTaskInfo& info,
                        std::unique_ptr<CopyTask>* task) {
  std::unique_ptr<KEL::TaskWriter> writer;
  Status status = KEL::TaskWriter::Open(user_name, &writer);
  if (!status.ok()) return status;
  // Nothing is written here. Later writes build the record from this `info`, so it must match what
  // Create was given, or the sources and destination in the record change.
  task->reset(new CopyTask(std::move(writer), task_id, info));
  return Status::OK();
}

Status CopyTask::SetWorker(pid_t pid) {
  worker_ = DescribeWorker(pid);
  return Write(last_);
}

Status CopyTask::Update(const CopyProgress& progress) {
  // Kept even when the write is skipped, so that SetWorker does not write older progress. After a
  // write at 0 ms, calls at 100 and 200 ms return OK without one, and a call at 300 ms writes.
  last_ = progress;
  if (std::chrono::steady_clock::now() - last_write_ < kUpdateInterval) return Status::OK();
  return Write(progress);
}

Status CopyTask::Finish(const CopyProgress& progress, const std::vector<CopyError>& errors, bool cancelled) {
  last_ = progress;
  // An empty list becomes null, so a job without errors has no "errors" key.
  Json::Value record = CopyTaskRecord(info_, progress, worker_, errors.empty() ? nullptr : &errors, cancelled);
  // When the job ended: the history keeps a task only when someone lists it.
  record["finished_time"] = Json::Value(static_cast<Json::Int64>(std::time(nullptr)));
  Status status = writer_->SetProperty(id_, "data", record);
  const Status progress_status = writer_->SetProgress(id_, 100.0);
  // Finished under an earlier record, a task that failed would read as one
  // that succeeded; unfinished, its gone worker shows it stopped.
  if (!status.ok()) return status;
  const Status finish_status = writer_->Finish(id_);
  // A failed progress write does not keep the task from being finished, but it is the status
  // returned.
  return progress_status.ok() ? finish_status : progress_status;
}

Status CopyTask::Remove() { return writer_->Remove(id_); }

Status CopyTask::Write(const CopyProgress& progress) {
  // Set before the store is called, so a failed write also holds Update back for 250 ms.
  last_write_ = std::chrono::steady_clock::now();
  Status status = writer_->SetProperty(id_, "data", CopyTaskRecord(info_, progress, worker_, nullptr));
  const Status progress_status = writer_->SetProgress(id_, Percent(progress));
  return status.ok() ? progress_status : status;
}

}  // namespace copy
}  // namespace torq
