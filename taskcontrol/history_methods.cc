// "history" and "dismiss": the user's kept finished tasks, newest first.
#include <memory>
#include <string>
#include <vector>

#include "taskcontrol/task_control_handler.h"
#include "taskstore/history.h"
#include "taskstore/store_log.h"
#include "webapi/json_read.h"
#include "webapi/module_errors.h"
#include "wfm/wfm.h"

namespace Brackenmoor {
namespace {

// The reply's code for a history that failed: a request that could not
// read or change it must not look like one that did.
int HistoryErrorCode(const torq::Status& s) {
  switch (s.code()) {
    case torq::Status::Code::kBusy:
      return WFM_ERR_BUSY;
    case torq::Status::Code::kPermissionDenied:
      return WFM_ERR_NOT_PERMITTED;
    default:
      return WFM_ERR_IO;
  }
}

// The user's history; null and OK when there is none yet, which is an
// empty one.
torq::Status OpenHistory(const std::string& user, std::unique_ptr<KEL::History>* history) {
  const torq::Status s = KEL::History::Open(user, history);
  if (s.code() == torq::Status::Code::kNotFound) return torq::Status::OK();
  return s;
}

// One page of the history and its size.
torq::Status ReadPage(KEL::History* history, uint64_t offset, uint64_t limit, uint64_t* total,
                      std::vector<KEL::FinishedTaskRecord>* kept) {
  if (history == nullptr) return torq::Status::OK();
  torq::Status s = history->Count(total);
  if (s.ok()) s = history->Read(offset, limit, kept);
  return s;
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

// A failure is logged once and answered with its code.
void TaskControlHandler::FailOnHistory(const torq::Status& s) {
  KEL_LOG_ERROR("task history: " + s.ToString());
  SetError(HistoryErrorCode(s));
}

void TaskControlHandler::HistoryHandler() {
  uint64_t offset = 0;
  uint64_t limit = 0;
  if (!ReadUInt64Param(*request_, "offset", &offset) || !ReadUInt64Param(*request_, "limit", &limit)) {
    SetError(kErrorBadParameter);
    return;
  }
  uint64_t total = 0;
  std::vector<KEL::FinishedTaskRecord> kept;
  std::unique_ptr<KEL::History> history;
  torq::Status s = OpenHistory(request_->GetLoginUserName(), &history);
  if (s.ok()) s = ReadPage(history.get(), offset, limit, &total, &kept);
  if (!s.ok()) {
    FailOnHistory(s);
    return;
  }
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
  std::vector<std::string> task_ids;
  for (const Json::Value& id : ids) task_ids.push_back(id.asString());
  std::unique_ptr<KEL::History> history;
  torq::Status s = OpenHistory(request_->GetLoginUserName(), &history);
  if (s.ok() && history) s = named ? history->Dismiss(task_ids) : history->DismissAll();
  if (!s.ok()) {
    FailOnHistory(s);
    return;
  }
  Json::Value response;
  SetResponse(response);
}

}  // namespace Brackenmoor
