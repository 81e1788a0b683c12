// Work that root does for a user, run in a child process that has become
// that user first, so that the kernel, not a path check, keeps the work to
// what the user may touch.
#ifndef TORQ_IDENTITY_RUN_AS_USER_H_
#define TORQ_IDENTITY_RUN_AS_USER_H_

#include <functional>
#include <string>

#include "common/status.h"

namespace torq {

// Forks; the child switches to `user_name` with SwitchToUser (all ids and
// groups, and the proof that root cannot be regained), runs `work` and
// reports its Status back through a pipe; the parent waits for the child
// and returns that Status. A switch that fails gives PermissionDenied
// (NotFound for an unknown user or invalid name) and `work` does not run;
// a child that dies without a report gives IOError. The child's standard
// streams are the caller's, flushed before the fork and at the child's end.
//
// Call it from a process with one thread: the child uses the name service
// and the heap.
Status RunAsUser(const std::string& user_name, const std::function<Status()>& work);

}  // namespace torq

#endif  // TORQ_IDENTITY_RUN_AS_USER_H_
