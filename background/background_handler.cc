/*
 * Looks up the request's method name in a table of member function pointers and runs the match on
 * the same object; a name without a row records kErrorUnknownMethod and runs no handler.
 */
#include "background/background_handler.h"

namespace Brackenmoor {

const char kMethodList[] = "list";
const char kMethodClearFinished[] = "clear_finished";

// The row of nulls closes the table, so a new method goes above it.
const HandlerMethod<BrackenmoorBackgroundHandler> BrackenmoorBackgroundHandler::kMethods[] = {
    {kMethodList, &BrackenmoorBackgroundHandler::ListHandler},
    {kMethodClearFinished, &BrackenmoorBackgroundHandler::CleanAllHandler},
    {nullptr, nullptr},
};

BrackenmoorBackgroundHandler::BrackenmoorBackgroundHandler(TORQ::APIRequest* request,
                                                           TORQ::APIResponse* response)
    : FileWebAPI(request, response) {}

BrackenmoorBackgroundHandler::~BrackenmoorBackgroundHandler() = default;

void BrackenmoorBackgroundHandler::Process() {
  const HandlerMethod<BrackenmoorBackgroundHandler>* method =
      FindMethod(kMethods, request_->GetAPIMethod());
  if (method == nullptr) {
    SetError(kErrorUnknownMethod);
    return;
  }
  (this->*method->run)();
}

}  // namespace Brackenmoor
