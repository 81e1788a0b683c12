#include "taskcontrol/task_control_handler.h"

#include <string>

#include "background/background_handler.h"

namespace Brackenmoor {

const char kMethodHistory[] = "history";
const char kMethodDismiss[] = "dismiss";
const char kMethodCancel[] = "cancel";
const char kMethodWorkers[] = "workers";

TaskControlHandler::TaskControlHandler(TORQ::APIRequest* request, TORQ::APIResponse* response)
    : FileWebAPI(request, response) {}

TaskControlHandler::~TaskControlHandler() = default;

void TaskControlHandler::Process() {
  const std::string method = request_->GetAPIMethod();
  if (method == kMethodHistory) {
    HistoryHandler();
  } else if (method == kMethodDismiss) {
    DismissHandler();
  } else if (method == kMethodCancel) {
    CancelHandler();
  } else if (method == kMethodWorkers) {
    WorkersHandler();
  } else {
    SetError(kErrorUnknownMethod);
  }
}

}  // namespace Brackenmoor
