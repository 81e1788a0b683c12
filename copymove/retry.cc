/*
 * Finds the record of an earlier task and turns it into a new CopyRequest if that task stopped
 * short. FindTaskRecord looks in the task store and then in the history; RetryRequest takes the
 * data and the ended flag from it, rejects other kinds of task and passes the saved parameters
 * through ReadStartParams, so a retry meets the same bounds as a first start.
 */
#include "copymove/retry.h"

#include <memory>
#include <vector>

#include "taskcontrol/worker_process.h"
#include "taskstore/history.h"
#include "taskstore/kel_task.h"

namespace Brackenmoor {
namespace {

constexpr char kCopyMoveApi[] = "TORQ.Brackenmoor.CopyMove";

bool EndedShort(const Json::Value& data, bool ended) {
  if (data.get("cancelled", false) == Json::Value(true)) return true;
  const Json::Value& errors = data["errors"];
  if (errors.isArray() && !errors.empty()) return true;
  // An unfinished task whose worker is gone; with no "errors" a finished
  // one copied everything.
  return !ended && !data.isMember("errors") && !WorkerRuns(WorkerOf(data));
}

}  // namespace

torq::Status FindTaskRecord(const std::string& user, const std::string& task_id, Json::Value* data, bool* ended) {
  {
    // The inner block ends the task and then the store before the history is opened.
    const KEL::TaskMgr store(user.c_str());
    std::unique_ptr<KEL::Task> task(store.getTask(task_id.c_str()));
    if (task) {
      *data = task->getProperty("data");
      *ended = task->isFinished();
      return torq::Status::OK();
    }
  }
  std::unique_ptr<KEL::History> history;
  torq::Status s = KEL::History::Open(user, &history);
  std::vector<KEL::FinishedTaskRecord> kept;
  if (s.ok()) s = history->Read(0, 0, &kept);
  if (!s.ok()) return s;
  for (const KEL::FinishedTaskRecord& record : kept) {
    if (record.task_id != task_id) continue;
    *data = record.data;
    *ended = true;
    return torq::Status::OK();
  }
  return torq::Status::NotFound("no task " + task_id);
}

torq::Status RetryRequest(const Json::Value& data, bool ended, CopyRequest* request) {
  // isObject must come first: looking up a key in a string or an array is an error in jsoncpp.
  if (!data.isObject() || data["api"] != Json::Value(kCopyMoveApi) || !data["params"].isObject()) {
    return torq::Status::InvalidArgument("not a copy or move");
  }
  const Json::Value& params = data["params"];
  if (!params["move"].isBool()) return torq::Status::InvalidArgument("not a copy or move");
  if (!EndedShort(data, ended)) return torq::Status::InvalidArgument("the task copied everything or still runs");
  const Json::Value mode(params["move"].asBool() ? "move" : "copy");
  // The retry uses "update" whatever the first run chose, and the null rate means the earlier
  // limit is not carried over.
  return ReadStartParams(mode, params["sources"], params["destination"], Json::Value("update"), Json::Value(),
                         request);
}

}  // namespace Brackenmoor
