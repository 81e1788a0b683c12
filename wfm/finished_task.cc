// Disposal of the tasks that a listing reported.
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "taskstore/history.h"
#include "taskstore/kel_task.h"
#include "taskstore/store_log.h"
#include "wfm/wfm.h"

namespace {

// Disposal runs as the login user, whose store the handle came from.
bool EffectiveUserName(std::string* name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *name = entry.pw_name;
  return true;
}

KEL::FinishedTaskRecord FinalRecordsOf(const KEL::Task& task) {
  KEL::FinishedTaskRecord record;
  record.task_id = task.getTaskId();
  record.created = task.getCreateTime();
  record.ended = static_cast<int64_t>(std::time(nullptr));
  record.progress = task.getProperty("progress");
  record.data = task.getProperty("data");
  return record;
}

}  // namespace

// A task whose outcome could not be kept stays in the store, so that the
// next listing reports it again rather than losing it.
int WfmLibRemoveFinishedTask(KEL::Task* task, int /*pid*/, bool /*wait*/) {
  if (task == nullptr) return -1;
  if (!task->isFinished()) return 0;
  std::string user;
  torq::Status kept = EffectiveUserName(&user) ? KEL::KeepFinalRecords(user, FinalRecordsOf(*task))
                                               : torq::Status::NotFound("no name for the effective user");
  if (!kept.ok()) {
    KEL_LOG_ERROR(std::string("task ") + task->getTaskId() + " left in the store, its history not kept: " +
                  kept.ToString());
    return -1;
  }
  return task->remove();
}
