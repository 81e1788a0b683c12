// The module's one request handler: runs "list" and "clear_finished".
#ifndef TORQ_BACKGROUND_BACKGROUND_HANDLER_H_
#define TORQ_BACKGROUND_BACKGROUND_HANDLER_H_

#include "webapi/method_table.h"
#include "webapi/module_errors.h"
#include "webapi/webfm_webapi.h"

namespace Brackenmoor {

// The method names that the tables publish and the dispatch compares with.
extern const char kMethodList[];
extern const char kMethodClearFinished[];

class BrackenmoorBackgroundHandler : public FileWebAPI {
 public:
  BrackenmoorBackgroundHandler(TORQ::APIRequest* request, TORQ::APIResponse* response);
  ~BrackenmoorBackgroundHandler();

  // Every exported row names the one entry, so the method is found here, in
  // `kMethods`; a name it does not hold is 101.
  void Process() override;
  void ListHandler();
  void CleanAllHandler();

 private:
  static const HandlerMethod<BrackenmoorBackgroundHandler> kMethods[];
};

}  // namespace Brackenmoor

#endif  // TORQ_BACKGROUND_BACKGROUND_HANDLER_H_
