// Switching the process, for good, to the identity of a system user.
#include "identity/identity.h"

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/user_db.h"

namespace torq {
namespace {

constexpr size_t kMaxUserNameLength = 255;        // LOGIN_NAME_MAX less its terminator

// Leaves `err` in errno for the caller's "%m".
SwitchFailure Fail(SwitchFailure failure, int err) {
  errno = err;
  return failure;
}

SwitchFailure FailWithErrno() {
  const int err = errno;
  return Fail(err == EPERM ? SwitchFailure::kNotPermitted : SwitchFailure::kOther, err);
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '@';
}

// The portable login name of the system's user tools, with '@' for directory
// users and one trailing '$' for machine accounts. Anything else could never
// be a user and is refused before it reaches the name service.
bool IsValidUserName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kMaxUserNameLength + 1);
  if (length == 0 || length > kMaxUserNameLength || name[0] == '-') return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  const size_t body = name[length - 1] == '$' ? length - 1 : length;
  if (body == 0) return false;
  for (size_t i = 0; i < body; ++i) {
    if (!IsNameByte(name[i])) return false;
  }
  return true;
}

// kNone when the user is found; otherwise why not, with errno set.
SwitchFailure LookUpUser(const char* name, SystemUser* user) {
  const Status s = LookUpUserByName(name, user);
  if (s.ok()) return SwitchFailure::kNone;
  if (s.code() == Status::Code::kNotFound) return Fail(SwitchFailure::kNoSuchUser, ENOENT);
  return Fail(SwitchFailure::kOther, errno);
}

// True when the real, effective and saved ids are all the user's.
bool RunsAs(const SystemUser& ids) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == ids.uid && euid == ids.uid && suid == ids.uid && rgid == ids.gid && egid == ids.gid &&
         sgid == ids.gid;
}

// A process that left root must not be able to get it back: a request would
// otherwise run as its user in name only.
bool RootIsGone(const SystemUser& ids) {
  if (setuid(0) == 0) return false;
  if (ids.gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) return false;
  return RunsAs(ids);
}

}  // namespace

SwitchFailure SwitchToUser(const char* user_name) {
  if (!IsValidUserName(user_name)) return Fail(SwitchFailure::kNoSuchUser, EINVAL);
  SystemUser ids;
  const SwitchFailure lookup = LookUpUser(user_name, &ids);
  if (lookup != SwitchFailure::kNone) return lookup;
  // A user serving himself keeps his identity: without privilege he could
  // not even set his own groups again.
  if (RunsAs(ids)) return SwitchFailure::kNone;
  if (initgroups(user_name, ids.gid) != 0) return FailWithErrno();
  if (setresgid(ids.gid, ids.gid, ids.gid) != 0) return FailWithErrno();
  if (setresuid(ids.uid, ids.uid, ids.uid) != 0) return FailWithErrno();
  if (ids.uid != 0 && !RootIsGone(ids)) return Fail(SwitchFailure::kOther, ENOTRECOVERABLE);
  return SwitchFailure::kNone;
}

}  // namespace torq
