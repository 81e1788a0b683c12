// The request and response objects that the host hands to a module's entry
// function, one pair per request. The host owns both.
#ifndef TORQ_HOST_API_REQUEST_H_
#define TORQ_HOST_API_REQUEST_H_

#include <json/value.h>

#include <string>
#include <utility>

namespace TORQ {

class APIRequest {
 public:
  // `params` is a JSON object of named parameters (may be null: none).
  // The API itself is the host's choice of entry function, so the request
  // does not carry its name.
  APIRequest(int version, std::string method, std::string login_user, Json::Value params);

  std::string GetAPIMethod() const { return method_; }
  int GetAPIVersion() const { return version_; }
  std::string GetLoginUserName() const { return login_user_; }
  // True when the request carries the parameter, whatever its value.
  bool HasParam(const std::string& name) const;
  // The parameter's value, or a copy of `def` when the request lacks it.
  Json::Value GetParam(const std::string& name, const Json::Value& def) const;

 private:
  int version_;
  std::string method_;
  std::string login_user_;
  Json::Value params_;
};

class APIResponse {
 public:
  // Takes the outcome of a request. The first call wins; later calls are
  // refused (false) so that a module cannot answer twice. The second form
  // takes the value over instead of copying it.
  bool SetError(int code, const Json::Value& value);
  bool SetError(int code, Json::Value&& value);

  bool answered() const { return calls_ > 0; }
  // How often SetError was called, refused calls included.
  int calls() const { return calls_; }
  int code() const { return code_; }
  const Json::Value& value() const { return value_; }
  // Hands the value over without a copy; the response keeps a null value.
  Json::Value TakeValue() { return std::move(value_); }

 private:
  int calls_ = 0;
  int code_ = 0;
  Json::Value value_;
};

}  // namespace TORQ

#endif  // TORQ_HOST_API_REQUEST_H_
