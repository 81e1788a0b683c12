// Disposal of the tasks that a listing reported.
#include "taskstore/kel_task.h"
#include "wfm/wfm.h"

// The task's outcome is kept in the history before its removal commits; one
// that could not be kept stays in the store, so that the next listing
// reports it again rather than losing it.
int WfmLibRemoveFinishedTask(KEL::Task* task, int /*pid*/, bool /*wait*/) {
  if (task == nullptr) return -1;
  if (!task->isFinished()) return 0;
  return task->removeKeepingFinalRecords();
}
