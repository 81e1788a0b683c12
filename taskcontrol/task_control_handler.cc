/*
 * Binds a request and response to one method pointer, which Process then calls; the pointer must
 * not be null.
 */
#include "taskcontrol/task_control_handler.h"

namespace Brackenmoor {

TaskControlHandler::TaskControlHandler(TORQ::APIRequest* request, TORQ::APIResponse* response,
                                       Method method)
    : FileWebAPI(request, response), method_(method) {}

TaskControlHandler::~TaskControlHandler() = default;

void TaskControlHandler::Process() { (this->*method_)(); }

}  // namespace Brackenmoor
