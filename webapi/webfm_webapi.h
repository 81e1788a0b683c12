// The base of the module's request handlers: one object serves one request.
// It saves the file-creation mask for the request's life, switches the
// process to the login user, runs the method and hands its outcome (an error
// code and a JSON value) to the host's response once.
#ifndef TORQ_WEBAPI_WEBFM_WEBAPI_H_
#define TORQ_WEBAPI_WEBFM_WEBAPI_H_

#include <json/value.h>

#include <cstdint>

#include "host/api_request.h"

namespace Brackenmoor {

class FileWebAPI {
 public:
  FileWebAPI(TORQ::APIRequest* request, TORQ::APIResponse* response);
  // Not virtual: a handler is always destroyed as its own concrete type.
  ~FileWebAPI();
  FileWebAPI(const FileWebAPI&) = delete;
  FileWebAPI& operator=(const FileWebAPI&) = delete;

  // Switches identity, runs `Process`, hands the outcome to the response.
  virtual void Run();
  virtual void Process() = 0;

  // The copying setters leave the caller's value as it was; the others take
  // it over, for a response too large to copy.
  void SetResponse(Json::Value& value);
  void SetResponse(Json::Value&& value);
  void SetError(int code, Json::Value& value);
  void SetError(int code, Json::Value&& value);
  void SetError(int code);
  int32_t GetError();
  // Hands the outcome over to the response, once: the value leaves the
  // handler.
  void OutputResponse();
  int ParseErrnoToError(int err, const char* path, const char* op);
  void ParseFileError(const char* path, int code, Json::Value& target);
  void SetFileError(int code, const char* path, int file_code);

 protected:
  uint32_t saved_mask_;
  int32_t error_code_;
  Json::Value result_;
  TORQ::APIRequest* request_;
  TORQ::APIResponse* response_;
};

}  // namespace Brackenmoor

#endif  // TORQ_WEBAPI_WEBFM_WEBAPI_H_
