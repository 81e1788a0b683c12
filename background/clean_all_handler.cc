// "clear_finished": remove finished tasks, and unfinished ones whose worker
// is gone, from all file manager tasks or from those the request names.
#include <memory>

#include "background/background_handler.h"
#include "liveness/zorva_proc.h"
#include "taskstore/kel_task.h"
#include "webapi/json_read.h"
#include "webapi/task_data_keys.h"

namespace Brackenmoor {
namespace {

namespace key = task_data;

// Only a record that names a readable worker pid can show the worker gone.
bool WorkerIsGone(const Json::Value& data) {
  if (!data.isObject() || !data.isMember(key::kPid)) return false;
  int pid = 0;
  if (!ReadInt32(data[key::kPid], &pid)) return false;
  return ZORVAProcAlive(pid) == 0;
}

void ExamineTask(const KEL::TaskMgr& store, const char* task_id) {
  std::unique_ptr<KEL::Task> task(store.getTask(task_id));
  if (!task) return;
  if (task->isFinished() || WorkerIsGone(task->getProperty(key::kDataProperty))) {
    task->remove();
  }
}

}  // namespace

void BrackenmoorBackgroundHandler::CleanAllHandler() {
  // An absent "taskid" means every file manager task; an empty one, none.
  bool named = false;
  Json::Value ids;
  if (!ReadOptionalListParam(*request_, "taskid", &named, &ids)) {
    SetError(kErrorBadParameter);
    return;
  }
  const KEL::TaskMgr store(request_->GetLoginUserName().c_str());
  if (!named) ids = store.getAllTaskId(kFileManagerPrefix);
  for (Json::ArrayIndex i = 0; i < ids.size(); ++i) {
    if (ids[i].isString()) ExamineTask(store, ids[i].asCString());
  }
  SetResponse(Json::Value());
}

}  // namespace Brackenmoor
