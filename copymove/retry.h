// What "retry" starts again: the copy of an ended task that did not copy
// everything, found in the user's task store or history.
#ifndef TORQ_COPYMOVE_RETRY_H_
#define TORQ_COPYMOVE_RETRY_H_

#include <json/value.h>

#include <string>

#include "common/status.h"
#include "copymove/copy_request.h"

namespace Brackenmoor {

// The last record of the task `task_id` of `user`, from the store while it
// is there, else from the history; `*ended` tells whether it is finished
// (every task of the history is). NotFound when neither holds it.
torq::Status FindTaskRecord(const std::string& user, const std::string& task_id, Json::Value* data, bool* ended);

// The copy that goes on where the task of `data` left off: the same mode,
// sources and destination, keeping what is complete at the destination.
// Only for a copy of torq-copy's that failed, was cancelled, or whose
// worker is gone (an unfinished task); InvalidArgument otherwise.
torq::Status RetryRequest(const Json::Value& data, bool ended, CopyRequest* request);

}  // namespace Brackenmoor

#endif  // TORQ_COPYMOVE_RETRY_H_
