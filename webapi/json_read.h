// Reading request parameters and task data record members without the JSON
// library's throwing accessors. Each reader accepts exactly the values that
// the matching accessor converts, with the same result, and answers false
// where the accessor would throw.
#ifndef TORQ_WEBAPI_JSON_READ_H_
#define TORQ_WEBAPI_JSON_READ_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "host/api_request.h"

namespace Brackenmoor {

// As `asBool`: null, booleans and numbers.
bool ReadBool(const Json::Value& value, bool* out);
// As `asInt`: null, booleans and numbers within the signed 32-bit range.
bool ReadInt32(const Json::Value& value, int* out);
// As `asUInt64`: null, booleans and numbers from 0 to 2^64 - 1.
bool ReadUInt64(const Json::Value& value, uint64_t* out);
// A string, or an array whose items are all strings.
bool IsStringOrStringArray(const Json::Value& value);

// The request parameter `name`, or `def` when absent, through the readers
// above; false when it is present and unreadable.
bool ReadStringParam(const TORQ::APIRequest& request, const char* name, const char* def,
                     std::string* out);
bool ReadBoolParam(const TORQ::APIRequest& request, const char* name, bool* out);
bool ReadUInt64Param(const TORQ::APIRequest& request, const char* name, uint64_t* out);
// A comma-separated list parameter (default ""), split as the web file
// manager library splits lists for the request's API version.
bool ReadListParam(const TORQ::APIRequest& request, const char* name, Json::Value* list);
// The same for a list whose absence means something else than an empty
// list ("taskid": absent, every task): *named tells whether it is there, and
// an absent one leaves *list an empty array.
bool ReadOptionalListParam(const TORQ::APIRequest& request, const char* name, bool* named, Json::Value* list);

}  // namespace Brackenmoor

#endif  // TORQ_WEBAPI_JSON_READ_H_
