/*
 * Plays the host's part for a single request: it finds the route in the registry, runs the check,
 * then the entry, and turns the response into a Status. Load has to succeed before Call can find a
 * method.
 */
#include "bench/module_runner.h"

#include "host/api_request.h"

namespace torq_bench {

const char kBackgroundApi[] = "TORQ.Brackenmoor.BackgroundTask";

torq::Status ModuleRunner::Load(const std::string& module_path) { return registry_.LoadModule(module_path); }

torq::Status ModuleRunner::Call(const std::string& method, const std::string& user, const Json::Value& params,
                                ListAnswer* answer) const {
  const torq::host::MethodLookup lookup = registry_.Find(kBackgroundApi, 1, method);
  if (!lookup.ok()) return torq::Status::NotFound("the module does not serve " + method);
  TORQ::APIRequest request(1, method, user, params);
  // A route without a check is refused, not run, and a check passes with exactly 1.
  if (lookup.route().check == nullptr || lookup.route().check(&request) != 1) {
    return torq::Status::PermissionDenied("the module's check refused " + method);
  }
  TORQ::APIResponse response;
  lookup.route().entry(&request, &response);
  // Code 0 is not enough by itself: the entry must also have answered.
  if (!response.answered() || response.code() != 0) {
    return torq::Status::IOError(method + " answered error " + std::to_string(response.code()));
  }
  if (answer != nullptr) {
    answer->total = response.value()["total"].asUInt64();
    answer->records = response.value()["tasks"].size();
  }
  return torq::Status::OK();
}

}  // namespace torq_bench
