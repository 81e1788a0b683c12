#include "webapi/webfm_webapi.h"

#include <syslog.h>

#include <cerrno>
#include <string>
#include <utility>

#include "wfm/wfm.h"

namespace Brackenmoor {
namespace {

// The failed-switch log line names a fixed place, so that log watchers keyed
// on it keep matching whatever this file looks like.
constexpr const char kLogFileName[] = "webfm_webapi";
constexpr int kLogLine = 54;

}  // namespace

FileWebAPI::FileWebAPI(TORQ::APIRequest* request, TORQ::APIResponse* response)
    : error_code_(0), result_(), request_(request), response_(response) {
  saved_mask_ = WfmLibUmask();
}

FileWebAPI::~FileWebAPI() { WfmLibRestoreUmask(saved_mask_); }

void FileWebAPI::Run() {
  int switched;
  {
    const std::string user = request_->GetLoginUserName();
    switched = WfmLibUGIDSet(0, user.c_str());
  }
  if (switched < 0) {
    const int switch_errno = errno;  // "%m" must tell why the switch failed
    SetError(WfmLibGetErr());
    errno = switch_errno;
// "%m" is the C library's own conversion, unknown to the ISO format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    syslog(LOG_ERR, "%s:%d Failed to set UGID, %m", kLogFileName, kLogLine);
#pragma GCC diagnostic pop
    OutputResponse();
    return;
  }
  Process();
  OutputResponse();
}

void FileWebAPI::SetResponse(Json::Value& value) {
  result_ = value;
  error_code_ = 0;
}

void FileWebAPI::SetResponse(Json::Value&& value) {
  result_ = std::move(value);
  error_code_ = 0;
}

void FileWebAPI::SetError(int code, Json::Value& value) {
  result_ = value;
  error_code_ = code;
}

void FileWebAPI::SetError(int code, Json::Value&& value) {
  result_ = std::move(value);
  error_code_ = code;
}

void FileWebAPI::SetError(int code) { SetError(code, Json::Value()); }

int32_t FileWebAPI::GetError() { return error_code_; }

void FileWebAPI::OutputResponse() { response_->SetError(error_code_, std::move(result_)); }

int FileWebAPI::ParseErrnoToError(int err, const char* path, const char* op) {
  return WfmParseErrnoToError(err, path, op);
}

void FileWebAPI::ParseFileError(const char* path, int code, Json::Value& target) {
  target["code"] = Json::Value(code);
  target["path"] = Json::Value(path);
}

void FileWebAPI::SetFileError(int code, const char* path, int file_code) {
  Json::Value errors(Json::arrayValue);
  Json::Value file_error;
  ParseFileError(path, file_code, file_error);
  errors.append(std::move(file_error));
  SetError(code, std::move(errors));
}

}  // namespace Brackenmoor
