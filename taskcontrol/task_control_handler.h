// The task control module's request handler: the user's task history and
// the workers of running tasks.
#ifndef TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_
#define TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_

#include "common/status.h"
#include "webapi/webfm_webapi.h"

namespace Brackenmoor {

// The method names that the tables publish and the dispatch compares with.
extern const char kMethodHistory[];
extern const char kMethodDismiss[];
extern const char kMethodCancel[];
extern const char kMethodWorkers[];

class TaskControlHandler : public FileWebAPI {
 public:
  TaskControlHandler(TORQ::APIRequest* request, TORQ::APIResponse* response);
  ~TaskControlHandler();

  void Process() override;
  void HistoryHandler();
  void DismissHandler();
  void CancelHandler();
  void WorkersHandler();

 private:
  void FailOnHistory(const torq::Status& s);
};

}  // namespace Brackenmoor

#endif  // TORQ_TASKCONTROL_TASK_CONTROL_HANDLER_H_
