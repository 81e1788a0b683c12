#include "background/background_handler.h"

#include <string>

namespace Brackenmoor {

const char kMethodList[] = "list";
const char kMethodClearFinished[] = "clear_finished";

BrackenmoorBackgroundHandler::BrackenmoorBackgroundHandler(TORQ::APIRequest* request,
                                                           TORQ::APIResponse* response)
    : FileWebAPI(request, response) {}

BrackenmoorBackgroundHandler::~BrackenmoorBackgroundHandler() = default;

void BrackenmoorBackgroundHandler::Process() {
  const std::string method = request_->GetAPIMethod();
  if (method == kMethodList) {
    ListHandler();
  } else if (method == kMethodClearFinished) {
    CleanAllHandler();
  } else {
    SetError(kErrorUnknownMethod);
  }
}

}  // namespace Brackenmoor
