// A step of a task's removal that runs inside the transaction which removes
// it, just before its rows go, so that whatever is kept of the task commits
// together with its removal. A failure keeps the task. It runs while the
// store is being closed, so it reports through its Status and never throws.
#ifndef TORQ_TASKSTORE_REMOVAL_STEP_H_
#define TORQ_TASKSTORE_REMOVAL_STEP_H_

#include <functional>
#include <string>

#include "common/status.h"

struct sqlite3;

namespace KEL {

using RemovalStep = std::function<torq::Status(sqlite3* db, const std::string& task_id)>;

}  // namespace KEL

#endif  // TORQ_TASKSTORE_REMOVAL_STEP_H_
