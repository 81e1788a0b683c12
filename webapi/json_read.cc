/*
 * Turns JSON values and request parameters into C++ values, answering false instead of throwing.
 * The value readers test type and range first and call the converting accessor only afterwards, so
 * *out is written only on success. The parameter readers fetch a value, with a default for an
 * absent name, and pass it on to a value reader or a string check.
 */
#include "webapi/json_read.h"

#include <limits>

#include "wfm/wfm.h"

namespace Brackenmoor {
namespace {

bool IsScalarNumberLike(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadBool(const Json::Value& value, bool* out) {
  if (!IsScalarNumberLike(value)) return false;
  *out = value.asBool();
  return true;
}

bool ReadInt32(const Json::Value& value, int* out) {
  if (!IsScalarNumberLike(value)) return false;
  // isIntegral is also true for a real without a fraction, so 3e9 is refused here however it is
  // stored. Null and booleans are not integral and go on to asInt.
  if (value.isIntegral() && !value.isInt()) return false;
  if (value.type() == Json::realValue) {
    const double real = value.asDouble();
    // Left for this test are reals with a fraction or of huge size: 2147483647.5 is refused, 2.5
    // passes. The negated form also refuses NaN, for which both comparisons are false.
    if (!(real >= std::numeric_limits<int>::min() && real <= std::numeric_limits<int>::max())) {
      return false;
    }
  }
  *out = value.asInt();
  return true;
}

bool ReadUInt64(const Json::Value& value, uint64_t* out) {
  if (!IsScalarNumberLike(value)) return false;
  if (value.isIntegral() && !value.isUInt64()) return false;
  // 2^64 itself is a double that no 64-bit integer holds.
  if (value.type() == Json::realValue && !(value.asDouble() >= 0.0 &&
                                           value.asDouble() < 18446744073709551616.0)) {
    return false;
  }
  *out = value.asUInt64();
  return true;
}

bool IsStringOrStringArray(const Json::Value& value) {
  if (value.isString()) return true;
  if (!value.isArray()) return false;
  for (const Json::Value& item : value) {
    if (!item.isString()) return false;
  }
  // An empty array passes, since no item fails.
  return true;
}

bool ReadStringParam(const TORQ::APIRequest& request, const char* name, const char* def,
                     std::string* out) {
  const Json::Value value = request.GetParam(name, Json::Value(def));
  if (!value.isString()) return false;
  *out = value.asCString();
  return true;
}

bool ReadBoolParam(const TORQ::APIRequest& request, const char* name, bool* out) {
  return ReadBool(request.GetParam(name, Json::Value(false)), out);
}

bool ReadUInt64Param(const TORQ::APIRequest& request, const char* name, uint64_t* out) {
  return ReadUInt64(request.GetParam(name, Json::Value(0)), out);
}

bool ReadListParam(const TORQ::APIRequest& request, const char* name, Json::Value* list) {
  const Json::Value value = request.GetParam(name, Json::Value(""));
  if (!IsStringOrStringArray(value)) return false;
  *list = StringExplodeEx(value, ",", request.GetAPIVersion(), true);
  return true;
}

bool ReadOptionalListParam(const TORQ::APIRequest& request, const char* name, bool* named, Json::Value* list) {
  *named = request.HasParam(name);
  *list = Json::Value(Json::arrayValue);
  // *list is already an empty array here and ReadListParam writes it only on success, so an
  // unreadable parameter leaves *named true and *list empty.
  return !*named || ReadListParam(request, name, list);
}

}  // namespace Brackenmoor
