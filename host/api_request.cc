/*
 * Holds one request's values and records the first answer given to it. Both SetError forms share
 * one call counter, so whichever runs first settles the code and value.
 */
#include "host/api_request.h"

#include <utility>

namespace TORQ {

APIRequest::APIRequest(int version, std::string method, std::string login_user, Json::Value params)
    : version_(version),
      method_(std::move(method)),
      login_user_(std::move(login_user)),
      params_(std::move(params)) {}

bool APIRequest::HasParam(const std::string& name) const {
  // The type test comes first because JsonCpp's isMember does not accept an array or a number.
  return params_.isObject() && params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
  if (!HasParam(name)) return def;
  return params_[name];
}

bool APIResponse::SetError(int code, const Json::Value& value) {
  // The counter rises on refused calls too: after two calls calls() is 2, while the first code and
  // value stay.
  if (calls_++ > 0) return false;
  code_ = code;
  value_ = value;
  return true;
}

bool APIResponse::SetError(int code, Json::Value&& value) {
  if (calls_++ > 0) return false;
  code_ = code;
  value_ = std::move(value);
  return true;
}

}  // namespace TORQ
