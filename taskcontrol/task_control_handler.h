// The task control module's request handler: the user's task history and
// the workers of running tasks. Each row of the module's tables names the
// method it runs (webapi/method_table.h), so the handler never dispatches.
#ifndef TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_
#define TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_

#include "common/status.h"
#include "webapi/webfm_webapi.h"

namespace Brackenmoor {

class TaskControlHandler : public FileWebAPI {
 public:
  using Method = void (TaskControlHandler::*)();

  TaskControlHandler(TORQ::APIRequest* request, TORQ::APIResponse* response, Method method);
  ~TaskControlHandler();

  void Process() override;
  void HistoryHandler();
  void DismissHandler();
  void CancelHandler();
  void WorkersHandler();

 private:
  void FailOnHistory(const torq::Status& s);
  Method method_;
};

}  // namespace Brackenmoor

#endif  // TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_
