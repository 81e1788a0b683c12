// Serves one request through the loaded modules.
#ifndef TORQ_HOST_DISPATCH_H_
#define TORQ_HOST_DISPATCH_H_

#include <json/value.h>

#include <string>

#include "host/module_loader.h"

namespace torq {
namespace host {

// Finds the row for the API name, version and method, asks its check
// function (anything but 1 refuses: 1005), then runs its entry function with
// a request and a response of this call, and returns the reply. `params` is
// a JSON object or null (1006 otherwise). A module that throws, or returns
// without answering, gives 1000. Switches no identity: the module does.
Json::Value Dispatch(const ModuleRegistry& registry, const std::string& api, int version,
                     const std::string& method, const std::string& login_user, const Json::Value& params);

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_DISPATCH_H_
