// "cancel" and "workers": the worker processes of the tasks a request names.
#include <memory>
#include <vector>

#include "taskcontrol/task_control_handler.h"
#include "taskcontrol/worker_process.h"
#include "taskstore/kel_task.h"
#include "webapi/json_read.h"
#include "webapi/module_errors.h"
#include "webapi/task_data_keys.h"

namespace Brackenmoor {
namespace {

struct NamedTask {
  Json::Value id;
  bool finished = false;
  WorkerProcess worker;
};

// The tasks that "taskid" names and the store holds, each with the worker
// its record names; an absent "taskid" names none. False when unreadable.
bool ReadNamedTasks(const TORQ::APIRequest& request, std::vector<NamedTask>* tasks) {
  bool named = false;
  Json::Value ids;
  if (!ReadOptionalListParam(request, "taskid", &named, &ids)) return false;
  const KEL::TaskMgr store(request.GetLoginUserName().c_str());
  for (const Json::Value& id : ids) {
    std::unique_ptr<KEL::Task> task(store.getTask(id.asCString()));
    if (task) tasks->push_back({id, task->isFinished(), WorkerOf(task->getProperty(task_data::kDataProperty))});
  }
  return true;
}

}  // namespace

void TaskControlHandler::CancelHandler() {
  std::vector<NamedTask> tasks;
  if (!ReadNamedTasks(*request_, &tasks)) {
    SetError(kErrorBadParameter);
    return;
  }
  Json::Value cancelled(Json::arrayValue);
  for (const NamedTask& task : tasks) {
    if (!task.finished && TerminateWorker(task.worker)) cancelled.append(task.id);
  }
  Json::Value response;
  response["cancelled"] = std::move(cancelled);
  SetResponse(response);
}

// Tasks that the store does not hold are left out of the answer.
void TaskControlHandler::WorkersHandler() {
  std::vector<NamedTask> tasks;
  if (!ReadNamedTasks(*request_, &tasks)) {
    SetError(kErrorBadParameter);
    return;
  }
  Json::Value workers(Json::objectValue);
  for (const NamedTask& task : tasks) workers[task.id.asString()] = WorkerRuns(task.worker);
  SetResponse(workers);
}

}  // namespace Brackenmoor
