// Disposal of the tasks that a listing reported.
#include "taskstore/kel_task.h"
#include "wfm/wfm.h"

int WfmLibRemoveFinishedTask(KEL::Task* task, int /*pid*/, bool /*wait*/) {
  if (task == nullptr) return -1;
  if (!task->isFinished()) return 0;
  return task->remove();
}
