// "cancel" and "workers": the worker processes of the tasks a request names.
#include <memory>

#include "taskcontrol/task_control_handler.h"
#include "taskcontrol/worker_process.h"
#include "taskstore/kel_task.h"
#include "webapi/json_read.h"
#include "webapi/module_errors.h"
#include "webapi/task_data_keys.h"

namespace Brackenmoor {
namespace {

// The named tasks; an absent "taskid" names none. False when unreadable.
bool ReadNamedTasks(const TORQ::APIRequest& request, Json::Value* ids) {
  *ids = Json::Value(Json::arrayValue);
  return !request.HasParam("taskid") || ReadListParam(request, "taskid", ids);
}

}  // namespace

void TaskControlHandler::CancelHandler() {
  Json::Value ids;
  if (!ReadNamedTasks(*request_, &ids)) {
    SetError(kErrorBadParameter);
    return;
  }
  const KEL::TaskMgr store(request_->GetLoginUserName().c_str());
  Json::Value cancelled(Json::arrayValue);
  for (const Json::Value& id : ids) {
    std::unique_ptr<KEL::Task> task(store.getTask(id.asCString()));
    if (!task || task->isFinished()) continue;
    if (TerminateWorker(WorkerOf(task->getProperty(task_data::kDataProperty)))) cancelled.append(id);
  }
  Json::Value response;
  response["cancelled"] = std::move(cancelled);
  SetResponse(response);
}

// Tasks that the store does not hold are left out of the answer.
void TaskControlHandler::WorkersHandler() {
  Json::Value ids;
  if (!ReadNamedTasks(*request_, &ids)) {
    SetError(kErrorBadParameter);
    return;
  }
  const KEL::TaskMgr store(request_->GetLoginUserName().c_str());
  Json::Value workers(Json::objectValue);
  for (const Json::Value& id : ids) {
    std::unique_ptr<KEL::Task> task(store.getTask(id.asCString()));
    if (task) workers[id.asString()] = WorkerRuns(WorkerOf(task->getProperty(task_data::kDataProperty)));
  }
  SetResponse(workers);
}

}  // namespace Brackenmoor
