// Switching the process, for good, to the identity of a system user: below
// the task store, which runs root's work for a user through it, and the web
// file manager library, whose `WfmLibUGIDSet` it is.
#ifndef TORQ_IDENTITY_IDENTITY_H_
#define TORQ_IDENTITY_IDENTITY_H_

namespace torq {

enum class SwitchFailure {
  kNone,
  kNoSuchUser,    // no such user, or a name that could never be one
  kNotPermitted,  // the process may not make the switch
  kOther,
};

// Switches the real, effective and saved user and group ids and the
// supplementary groups to the named system user. After a switch away from
// root it proves that root cannot be regained, and fails if it can. A
// process that already runs as the user keeps its identity and succeeds.
// On failure errno is kept for "%m".
//
// A null name, or one that is no portable login name (1 to 255 bytes of
// A-Z a-z 0-9 . _ - @, one optional trailing '$', no leading '-', not "." or
// "..") is kNoSuchUser (EINVAL) before any lookup; an unknown user
// kNoSuchUser (ENOENT). Root still regainable is kOther (ENOTRECOVERABLE).
SwitchFailure SwitchToUser(const char* user_name);

}  // namespace torq

#endif  // TORQ_IDENTITY_IDENTITY_H_
