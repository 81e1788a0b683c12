/*
 * Turns parameter text into JSON values, falling back to the plain text when strict parsing
 * refuses it.
 */
#include "host/param_value.h"

#include "common/strict_json.h"

namespace torq {
namespace host {

namespace {

// A parameter object that names a key twice is ambiguous: it stays text.
torq::StrictJsonOptions ParamJsonOptions() {
  torq::StrictJsonOptions options;
  options.max_depth = 256;
  options.refuse_repeated_keys = true;
  return options;
}

}  // namespace

Json::Value ParseParamValue(const std::string& text) {
  Json::Value value;
  // A refusal is not an error: "[1,]" comes back as that very string.
  if (torq::StrictJsonReader(ParamJsonOptions()).Read(text, &value)) return value;
  return Json::Value(text);
}

torq::Status ParseParamArg(const std::string& arg, std::string* key, Json::Value* value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    return torq::Status::InvalidArgument("parameter '" + arg + "' is not KEY=VALUE");
  }
  // Both refusals come before the outputs are written, so a failure leaves `key` and `value` as
  // they were.
  if (eq == 0) return torq::Status::InvalidArgument("parameter '" + arg + "' has an empty name");
  *key = arg.substr(0, eq);
  *value = ParseParamValue(arg.substr(eq + 1));
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
