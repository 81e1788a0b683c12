// "history" and "dismiss": the user's kept finished tasks, newest first.
#include <memory>
#include <string>
#include <vector>

#include "taskcontrol/task_control_handler.h"
#include "taskstore/history.h"
#include "taskstore/store_log.h"
#include "webapi/json_read.h"
#include "webapi/module_errors.h"

namespace Brackenmoor {
namespace {

// A history that cannot be read is an empty one, with one log line; one
// that does not exist yet is empty silently.
std::unique_ptr<KEL::History> OpenHistory(const std::string& user) {
  std::unique_ptr<KEL::History> history;
  const torq::Status s = KEL::History::Open(user, &history);
  if (!s.ok() && s.code() != torq::Status::Code::kNotFound) {
    KEL_LOG_ERROR("task history not opened, taken as empty: " + s.ToString());
  }
  return history;
}

void LogFailure(const torq::Status& s) {
  if (!s.ok()) KEL_LOG_ERROR("task history: " + s.ToString());
}

// One page of the history and its size; nothing when it cannot be read.
void ReadPage(KEL::History* history, uint64_t offset, uint64_t limit, uint64_t* total,
              std::vector<KEL::FinishedTaskRecord>* kept) {
  if (history == nullptr) return;
  torq::Status s = history->Count(total);
  if (s.ok()) s = history->Read(offset, limit, kept);
  if (s.ok()) return;
  LogFailure(s);
  *total = 0;
  kept->clear();
}

Json::Value HistoryRecord(const KEL::FinishedTaskRecord& kept) {
  Json::Value record(Json::objectValue);
  record["taskid"] = Json::Value(kept.task_id);
  record["crtime"] = Json::Value(static_cast<unsigned int>(kept.created));
  record["ended"] = Json::Value(static_cast<Json::Int64>(kept.ended));
  record["progress"] = kept.progress;
  record["data"] = kept.data;
  return record;
}

}  // namespace

void TaskControlHandler::HistoryHandler() {
  uint64_t offset = 0;
  uint64_t limit = 0;
  if (!ReadUInt64Param(*request_, "offset", &offset) || !ReadUInt64Param(*request_, "limit", &limit)) {
    SetError(kErrorBadParameter);
    return;
  }
  uint64_t total = 0;
  std::vector<KEL::FinishedTaskRecord> kept;
  std::unique_ptr<KEL::History> history = OpenHistory(request_->GetLoginUserName());
  ReadPage(history.get(), offset, limit, &total, &kept);
  Json::Value response;
  response["total"] = Json::Value(static_cast<unsigned int>(total));
  response["offset"] = Json::Value(static_cast<unsigned int>(offset));
  response["tasks"] = Json::Value(Json::arrayValue);
  for (const KEL::FinishedTaskRecord& record : kept) response["tasks"].append(HistoryRecord(record));
  SetResponse(response);
}

void TaskControlHandler::DismissHandler() {
  // An absent "taskid" means the whole history; an empty one, nothing.
  bool named = false;
  Json::Value ids;
  if (!ReadOptionalListParam(*request_, "taskid", &named, &ids)) {
    SetError(kErrorBadParameter);
    return;
  }
  std::unique_ptr<KEL::History> history = OpenHistory(request_->GetLoginUserName());
  if (history && !named) LogFailure(history->DismissAll());
  for (Json::ArrayIndex i = 0; history && named && i < ids.size(); ++i) {
    LogFailure(history->Dismiss(ids[i].asString()));
  }
  Json::Value response;
  SetResponse(response);
}

}  // namespace Brackenmoor
