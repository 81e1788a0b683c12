/*
 * Turns web API parameters into a copy, a retry or a directory listing, and the outcome into a
 * response or an error code. Start and retry differ just in where their CopyRequest comes from:
 * both end in StartChecked, which checks the paths and then runs torq-copy. A request ends in
 * either SetError or SetResponse.
 */
#include "copymove/copy_move_handler.h"


#include "common/installed_paths.h"
#include "copymove/browse.h"
#include "copymove/copy_request.h"
#include "copymove/retry.h"
#include "webapi/json_read.h"
#include "webapi/module_errors.h"

namespace Brackenmoor {


CopyMoveHandler::CopyMoveHandler(TORQ::APIRequest* request, TORQ::APIResponse* response, Method method)
    : FileWebAPI(request, response), method_(method), copy_program_(torq::ProgramPath("torq-copy")) {}

void CopyMoveHandler::Process() { (this->*method_)(); }

void CopyMoveHandler::StartChecked(const CopyRequest& copy) {
  int err = 0;
  // Checked first because this yields an errno to choose the error by; StartCopy gives back just a
  // status.
  if (!CheckPaths(copy, &err).ok()) {
    SetError(ParseErrnoToError(err, nullptr, "copy"));
    return;
  }
  std::string task_id;
  if (!StartCopy(copy_program_, copy, &task_id).ok()) {
    // torq-copy refused what the checks let through: a source onto itself,
    // a folder into itself, or a store it cannot write.
    SetError(ParseErrnoToError(-1, nullptr, "copy"));
    return;
  }
  Json::Value response;
  response["taskid"] = task_id;
  SetResponse(response);
}

void CopyMoveHandler::StartHandler() {
  // Stands for a parameter that was not sent: ReadStartParams takes null as the default for
  // existing and bwlimit, and refuses it for the other three.
  const Json::Value absent;
  CopyRequest copy;
  if (!ReadStartParams(request_->GetParam("mode", absent), request_->GetParam("sources", absent),
                       request_->GetParam("destination", absent), request_->GetParam("existing", absent),
                       request_->GetParam("bwlimit", absent), &copy)
           .ok()) {
    SetError(kErrorBadParameter);
    return;
  }
  StartChecked(copy);
}

void CopyMoveHandler::RetryHandler() {
  const Json::Value taskid = request_->GetParam("taskid", Json::Value());
  Json::Value data;
  bool ended = false;
  CopyRequest copy;
  // The order matters: asString needs a string, and RetryRequest reads the data and the flag that
  // FindTaskRecord fills. An unknown task and one that cannot be retried get the same error.
  if (!taskid.isString() ||
      !FindTaskRecord(request_->GetLoginUserName(), taskid.asString(), &data, &ended).ok() ||
      !RetryRequest(data, ended, &copy).ok()) {
    SetError(kErrorBadParameter);
    return;
  }
  StartChecked(copy);
}

void CopyMoveHandler::BrowseHandler() {
  const Json::Value path = request_->GetParam("path", Json::Value());
  uint64_t offset = 0;
  uint64_t limit = 0;
  // A limit above 5000 is refused here, while 0 passes and means a page of up to 5000.
  if (!path.isString() || !IsUsablePath(path.asString()) || !ReadUInt64Param(*request_, "offset", &offset) ||
      !ReadUInt64Param(*request_, "limit", &limit) || limit > kMaxBrowseLimit) {
    SetError(kErrorBadParameter);
    return;
  }
  Json::Value page;
  int err = 0;
  if (!BrowseDirectory(path.asString(), offset, limit, &page, &err).ok()) {
    SetError(ParseErrnoToError(err, nullptr, "browse"));
    return;
  }
  SetResponse(page);
}

}  // namespace Brackenmoor
