// Switching the process, for good, to the identity of a system user.
#include "wfm/wfm.h"

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/user_db.h"

namespace {

thread_local int last_error = WFM_ERR_NONE;

constexpr size_t kMaxUserNameLength = 255;        // LOGIN_NAME_MAX less its terminator

// Records `code` and leaves `err` in errno for the caller's "%m".
int Fail(int code, int err) {
  last_error = code;
  errno = err;
  return -1;
}

int FailWithErrno() {
  const int err = errno;
  return Fail(err == EPERM ? WFM_ERR_NOT_PERMITTED : WFM_ERR_UNKNOWN, err);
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

// False, with the code and errno set, when the user cannot be looked up.
bool LookUpUser(const char* name, torq::SystemUser* user) {
  const torq::Status s = torq::LookUpUserByName(name, user);
  if (s.ok()) return true;
  if (s.code() == torq::Status::Code::kNotFound) {
    Fail(WFM_ERR_NO_SUCH_USER, ENOENT);
  } else {
    Fail(WFM_ERR_UNKNOWN, errno);
  }
  return false;
}

// True when the real, effective and saved ids are all the user's.
bool RunsAs(const torq::SystemUser& ids) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == ids.uid && euid == ids.uid && suid == ids.uid && rgid == ids.gid && egid == ids.gid &&
         sgid == ids.gid;
}

// A process that left root must not be able to get it back: a request would
// otherwise run as its user in name only.
bool RootIsGone(const torq::SystemUser& ids) {
  if (setuid(0) == 0) return false;
  if (ids.gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) return false;
  return RunsAs(ids);
}

}  // namespace

int WfmLibUGIDSet(int mode, const char* user_name) {
  if (mode != 0) return Fail(WFM_ERR_UNKNOWN, EINVAL);
  if (!IsValidUserName(user_name)) return Fail(WFM_ERR_NO_SUCH_USER, EINVAL);
  torq::SystemUser ids;
  if (!LookUpUser(user_name, &ids)) return -1;
  // A user serving himself keeps his identity: without privilege he could
  // not even set his own groups again.
  if (RunsAs(ids)) return 0;
  if (initgroups(user_name, ids.gid) != 0) return FailWithErrno();
  if (setresgid(ids.gid, ids.gid, ids.gid) != 0) return FailWithErrno();
  if (setresuid(ids.uid, ids.uid, ids.uid) != 0) return FailWithErrno();
  if (ids.uid != 0 && !RootIsGone(ids)) return Fail(WFM_ERR_UNKNOWN, ENOTRECOVERABLE);
  return 0;
}

int WfmLibGetErr() { return last_error; }
