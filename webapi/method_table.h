// Module tables whose rows name their own method. A handler class keeps one
// member function per method; adding a method is one function and its row.
//
// A module whose exported rows may each name an entry function gives every
// row `MethodEntry<Handler, &Handler::Method>`: the host's match on the row is
// the only dispatch. A handler that must take every method through one entry
// (the background task service's tables fix that) looks its method up in a
// `HandlerMethod` table instead.
#ifndef TORQ_WEBAPI_METHOD_TABLE_H_
#define TORQ_WEBAPI_METHOD_TABLE_H_

#include <string>

#include "host/api_request.h"

namespace Brackenmoor {

// The entry function of an exported row that runs `method`. `Handler` is
// built from the request, the response and the method it is to run, and
// runs it from its `Process`.
template <typename Handler, void (Handler::*method)()>
void MethodEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Handler handler(request, response, method);
  handler.Run();
}

// One row of a handler's own method table; the table ends with a null row.
template <typename Handler>
struct HandlerMethod {
  const char* name;
  void (Handler::*run)();
};

// The row whose name is the whole of `method`, case included; null when
// none is.
template <typename Handler>
const HandlerMethod<Handler>* FindMethod(const HandlerMethod<Handler>* table,
                                         const std::string& method) {
  for (; table->name != nullptr; ++table) {
    if (method == table->name) return table;
  }
  return nullptr;
}

// The check row of a method that reads and checks its own parameters.
inline int AcceptRequest(const TORQ::APIRequest*) { return 1; }

}  // namespace Brackenmoor

#endif  // TORQ_WEBAPI_METHOD_TABLE_H_
