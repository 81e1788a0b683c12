// The task control module's boundary with the web API host: its two
// exported tables, the functions that hand them out and the check function.
// Each method row names its own handler method.
#include "module/module_exports.h"
#include "taskcontrol/task_control_handler.h"
#include "webapi/method_table.h"

namespace {

using Brackenmoor::AcceptRequest;
using Brackenmoor::MethodEntry;
using Brackenmoor::TaskControlHandler;

constexpr const char kApiName[] = "TORQ.Brackenmoor.TaskControl";

}  // namespace

extern "C" {

const TORQAPIMethodRow gTable[] = {
    {kApiName, 1, "history", MethodEntry<TaskControlHandler, &TaskControlHandler::HistoryHandler>},
    {kApiName, 1, "dismiss", MethodEntry<TaskControlHandler, &TaskControlHandler::DismissHandler>},
    {kApiName, 1, "cancel", MethodEntry<TaskControlHandler, &TaskControlHandler::CancelHandler>},
    {kApiName, 1, "workers", MethodEntry<TaskControlHandler, &TaskControlHandler::WorkersHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TORQAPICheckRow gCheckTable[] = {
    {kApiName, 1, "history", AcceptRequest, 0, 0},
    {kApiName, 1, "dismiss", AcceptRequest, 0, 0},
    {kApiName, 1, "cancel", AcceptRequest, 0, 0},
    {kApiName, 1, "workers", AcceptRequest, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const TORQAPIMethodRow* GetAPITable() { return gTable; }

const TORQAPICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
