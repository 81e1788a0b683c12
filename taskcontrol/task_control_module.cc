// The task control module's boundary with the web API host: its two
// exported tables, the functions that hand them out, the entry function and
// the check functions.
#include "module/module_exports.h"
#include "taskcontrol/task_control_handler.h"

namespace {

constexpr const char kApiName[] = "TORQ.Brackenmoor.TaskControl";

void TaskControlEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Brackenmoor::TaskControlHandler handler(request, response);
  handler.Run();
}

int CheckHistoryV1(const TORQ::APIRequest*) { return 1; }
int CheckDismissV1(const TORQ::APIRequest*) { return 1; }
int CheckCancelV1(const TORQ::APIRequest*) { return 1; }
int CheckWorkersV1(const TORQ::APIRequest*) { return 1; }

}  // namespace

using Brackenmoor::kMethodCancel;
using Brackenmoor::kMethodDismiss;
using Brackenmoor::kMethodHistory;
using Brackenmoor::kMethodWorkers;

extern "C" {

const TORQAPIMethodRow gTable[] = {
    {kApiName, 1, kMethodHistory, TaskControlEntry},
    {kApiName, 1, kMethodDismiss, TaskControlEntry},
    {kApiName, 1, kMethodCancel, TaskControlEntry},
    {kApiName, 1, kMethodWorkers, TaskControlEntry},
    {nullptr, 0, nullptr, nullptr},
};

const TORQAPICheckRow gCheckTable[] = {
    {kApiName, 1, kMethodHistory, CheckHistoryV1, 0, 0},
    {kApiName, 1, kMethodDismiss, CheckDismissV1, 0, 0},
    {kApiName, 1, kMethodCancel, CheckCancelV1, 0, 0},
    {kApiName, 1, kMethodWorkers, CheckWorkersV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const TORQAPIMethodRow* GetAPITable() { return gTable; }

const TORQAPICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
