// A copy or move as the module starts it: read from a request or from an
// ended task's record, checked, and handed to torq-copy's detached worker.
#ifndef TORQ_COPYMOVE_COPY_REQUEST_H_
#define TORQ_COPYMOVE_COPY_REQUEST_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace Brackenmoor {

// What to do with a file that exists at the target.
enum class Existing { kReplace, kSkip, kUpdate };

struct CopyRequest {
  bool move = false;
  std::vector<std::string> sources;  // absolute paths
  std::string destination;           // absolute path
  Existing existing = Existing::kReplace;
  uint64_t bytes_per_second = 0;     // 0: no limit
};

// Bounds of a request: a longer one could not be kept in a task record.
constexpr size_t kMaxSources = 1000;
// Of all source paths together, as the record's JSON text writes them.
constexpr size_t kMaxSourceBytes = 256 * 1024;

// An absolute path without NUL bytes, no longer than PATH_MAX.
bool IsUsablePath(const std::string& path);

// The parameters of "start"; InvalidArgument names the one that is wrong.
torq::Status ReadStartParams(const Json::Value& mode, const Json::Value& sources, const Json::Value& destination,
                             const Json::Value& existing, const Json::Value& bwlimit, CopyRequest* request);

// Checks what the kernel will say before the worker starts, as the login
// user: every source exists, and the destination is a directory or a new
// name inside one. IOError with the errno in `*err` when not.
torq::Status CheckPaths(const CopyRequest& request, int* err);

// torq-copy's command line for `request`, the program first.
std::vector<std::string> CopyCommand(const std::string& program, const CopyRequest& request);

// Runs `program` (torq-copy) for `request` and waits until its task is in
// the store: `*task_id` names it. IOError when torq-copy refused the work
// or did not start.
torq::Status StartCopy(const std::string& program, const CopyRequest& request, std::string* task_id);

}  // namespace Brackenmoor

#endif  // TORQ_COPYMOVE_COPY_REQUEST_H_
