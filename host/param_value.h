// How a request parameter's text becomes its JSON value.
#ifndef TORQ_HOST_PARAM_VALUE_H_
#define TORQ_HOST_PARAM_VALUE_H_

#include <json/value.h>

#include <string>

#include "common/status.h"

namespace torq {
namespace host {

// The JSON value of `text` when the whole of it is one strict JSON text (any
// type, surrounding blanks allowed, nothing trailing, no comments, no
// duplicate keys, at most 256 levels deep); otherwise `text` itself as a
// string. "" gives the empty string, "-" the string "-".
Json::Value ParseParamValue(const std::string& text);

// Splits "KEY=VALUE" at its first '=' and parses VALUE. Fails on a missing
// '=' or an empty KEY.
torq::Status ParseParamArg(const std::string& arg, std::string* key, Json::Value* value);

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_PARAM_VALUE_H_
