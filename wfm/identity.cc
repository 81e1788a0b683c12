// The library's identity switch: torq::SwitchToUser, with the library's
// mode argument and its per-thread error code.
#include <cerrno>

#include "identity/identity.h"
#include "wfm/wfm.h"

namespace {

// Written only when a switch fails: a success leaves the thread's earlier code in place, so it has
// meaning only after a -1.
thread_local int last_error = WFM_ERR_NONE;

int CodeOf(torq::SwitchFailure failure) {
  switch (failure) {
    case torq::SwitchFailure::kNone: return WFM_ERR_NONE;
    case torq::SwitchFailure::kNoSuchUser: return WFM_ERR_NO_SUCH_USER;
    case torq::SwitchFailure::kNotPermitted: return WFM_ERR_NOT_PERMITTED;
    case torq::SwitchFailure::kOther: break;
  }
  return WFM_ERR_UNKNOWN;
}

}  // namespace

int WfmLibUGIDSet(int mode, const char* user_name) {
  if (mode != 0) {
    last_error = WFM_ERR_UNKNOWN;
    errno = EINVAL;
    return -1;
  }
  // Nothing after this call touches errno, so on failure the caller sees the value that
  // SwitchToUser left, beside the code.
  const torq::SwitchFailure failure = torq::SwitchToUser(user_name);
  if (failure == torq::SwitchFailure::kNone) return 0;
  last_error = CodeOf(failure);
  return -1;
}

int WfmLibGetErr() { return last_error; }
