// The copy and move module's request handler: "start", "retry" and
// "browse", each run as the login user.
#ifndef TORQ_COPYMOVE_COPY_MOVE_HANDLER_H_
#define TORQ_COPYMOVE_COPY_MOVE_HANDLER_H_

#include <string>

#include "webapi/webfm_webapi.h"

namespace Brackenmoor {

class CopyMoveHandler : public FileWebAPI {
 public:
  using Method = void (CopyMoveHandler::*)();

  // "start" and "retry" run the torq-copy of this build or installation,
  // beside the host program.
  CopyMoveHandler(TORQ::APIRequest* request, TORQ::APIResponse* response, Method method);

  void Process() override;
  void StartHandler();
  void RetryHandler();
  void BrowseHandler();

 private:
  void StartChecked(const struct CopyRequest& request);

  Method method_;
  std::string copy_program_;
};

}  // namespace Brackenmoor

#endif  // TORQ_COPYMOVE_COPY_MOVE_HANDLER_H_
