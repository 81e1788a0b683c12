/*
 * Takes one request through lookup, check and entry, in that order; the first stage that refuses
 * decides the error code. The two helpers catch whatever a module's functions throw, so Dispatch
 * turns those failures into replies as well.
 */
#include "host/dispatch.h"

#include "host/api_request.h"
#include "host/host_errors.h"
#include "host/reply.h"

namespace torq {
namespace host {

namespace {

// 0 when the row's check lets the request through, else the host's code.
int RunCheck(const MethodRoute& route, const TORQ::APIRequest& request) {
  if (route.check == nullptr) return kHostNotPermitted;  // nothing admits it
  try {
    return route.check(&request) == 1 ? 0 : kHostNotPermitted;
  } catch (...) {
    // A check that throws counts as a failed module (1000), not as a refusal (1005).
    return kHostModuleFailed;
  }
}

Json::Value RunEntry(const MethodRoute& route, TORQ::APIRequest* request) {
  TORQ::APIResponse response;
  try {
    route.entry(request, &response);
  } catch (...) {
    // An answer given before the throw is dropped along with the response.
    return ErrorReply(kHostModuleFailed);
  }
  if (!response.answered()) return ErrorReply(kHostModuleFailed);
  // For a code other than 0 the module's value is dropped; the reply carries the code alone.
  if (response.code() != 0) return ErrorReply(response.code());
  return SuccessReply(response.TakeValue());
}

}  // namespace

Json::Value Dispatch(const ModuleRegistry& registry, const std::string& api, int version,
                     const std::string& method, const std::string& login_user, const Json::Value& params) {
  // This precedes the lookup, so an array as params gives 1006 even for an unknown API. Null
  // passes, since APIRequest reads it as no parameters.
  if (!params.isNull() && !params.isObject()) return ErrorReply(kHostMalformedRequest);
  const MethodLookup lookup = registry.Find(api, version, method);
  if (!lookup.ok()) return ErrorReply(lookup.error());
  TORQ::APIRequest request(version, method, login_user, params);
  const int refused = RunCheck(lookup.route(), request);
  if (refused != 0) return ErrorReply(refused);
  return RunEntry(lookup.route(), &request);
}

}  // namespace host
}  // namespace torq
