// Disposal of the tasks that a listing reported.
#include <string>

#include "taskstore/kel_task.h"
#include "taskstore/store_log.h"
#include "wfm/wfm.h"

// A task whose outcome could not be kept stays in the store, so that the
// next listing reports it again rather than losing it.
int WfmLibRemoveFinishedTask(KEL::Task* task, int /*pid*/, bool /*wait*/) {
  if (task == nullptr) return -1;
  if (!task->isFinished()) return 0;
  const torq::Status kept = task->keepFinalRecords();
  if (!kept.ok()) {
    KEL_LOG_ERROR(std::string("task ") + task->getTaskId() + " left in the store, its history not kept: " +
                  kept.ToString());
    return -1;
  }
  return task->remove();
}
