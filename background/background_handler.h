// The module's one request handler: dispatches "list" and "clear_finished".
#ifndef TORQ_BACKGROUND_BACKGROUND_HANDLER_H_
#define TORQ_BACKGROUND_BACKGROUND_HANDLER_H_

#include "webapi/webfm_webapi.h"

namespace Brackenmoor {

// The method names that the tables publish and the dispatch compares with.
extern const char kMethodList[];
extern const char kMethodClearFinished[];

// The module's own code for a method name that the handler does not know.
constexpr int kErrorUnknownMethod = 101;
// A request parameter that is present but of a type the method cannot read.
constexpr int kErrorBadParameter = 120;

class BrackenmoorBackgroundHandler : public FileWebAPI {
 public:
  BrackenmoorBackgroundHandler(TORQ::APIRequest* request, TORQ::APIResponse* response);
  ~BrackenmoorBackgroundHandler();

  void Process() override;
  void ListHandler();
  void CleanAllHandler();
};

}  // namespace Brackenmoor

#endif  // TORQ_BACKGROUND_BACKGROUND_HANDLER_H_
