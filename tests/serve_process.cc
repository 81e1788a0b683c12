/*
 * Supplies end-to-end tests with default options for the built server, and with the form fields,
 * bearer header and parsed replies of their API calls.
 */
#include "tests/serve_process.h"

#include "common/strict_json.h"

namespace torq {
namespace host {
namespace e2e {

namespace {

const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

}  // namespace

ServeOptions::ServeOptions() {
  webapi = TORQ_WEBAPI_BIN;
  module_dir = TORQ_MODULE_DIR_PATH;
  env.emplace();
}

// Takes the fields by value, so adding api, version and method leaves the caller's own set
// unchanged.
http::Params ApiCall(const std::string& method, http::Params params) {
  params.emplace("api", kApi);
  params.emplace("version", "1");
  params.emplace("method", method);
  return params;
}

http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  if (!torq::ReadStrictJson(text, &value)) return Json::Value("unparsable: " + text);
  return value;
}

}  // namespace e2e
}  // namespace host
}  // namespace torq
