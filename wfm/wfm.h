// The web file manager library: the file-creation mask, the identity switch,
// the errno mapping, list parameter splitting and the disposal of finished
// tasks.
#ifndef TORQ_WFM_WFM_H_
#define TORQ_WFM_WFM_H_

#include <json/value.h>

namespace KEL {
class Task;
}

// Error codes of this library, as `WfmLibGetErr` and `WfmParseErrnoToError`
// give them. `WfmParseErrnoToError` maps the errno values named beside each
// code, 0 to `WFM_ERR_NONE` and any other value to `WFM_ERR_UNKNOWN`.
enum WfmError {
  WFM_ERR_NONE = 0,
  WFM_ERR_UNKNOWN = 400,          // any other cause
  WFM_ERR_NO_SUCH_USER = 401,     // no such user, or an invalid user name
  WFM_ERR_NOT_PERMITTED = 402,    // EPERM, EACCES
  WFM_ERR_NO_SUCH_FILE = 408,     // ENOENT, ENOTDIR
  WFM_ERR_FILE_EXISTS = 414,      // EEXIST, ENOTEMPTY
  WFM_ERR_NO_SPACE = 416,         // ENOSPC, EDQUOT
  WFM_ERR_NAME_TOO_LONG = 418,    // ENAMETOOLONG
  WFM_ERR_IS_DIRECTORY = 419,     // EISDIR
  WFM_ERR_IO = 420,               // EIO
  WFM_ERR_TOO_MANY_LINKS = 421,   // ELOOP, EMLINK
  WFM_ERR_CROSS_DEVICE = 422,     // EXDEV
  WFM_ERR_BUSY = 423,             // EBUSY, ETXTBSY
  WFM_ERR_READ_ONLY = 424,        // EROFS
};

// Saves the process's file-creation mask, puts 022 in force and returns the
// saved mask for `WfmLibRestoreUmask`.
unsigned int WfmLibUmask();
// Puts a mask saved by `WfmLibUmask` back in force. Returns 0.
int WfmLibRestoreUmask(unsigned int saved_mask);

// Switches the real, effective and saved user and group ids and the
// supplementary groups to the named system user; `mode` 0 is the only mode.
// Returns 0 on success, -1 on failure with errno kept for "%m" and the code
// for `WfmLibGetErr` set. After a switch away from root it proves that root
// cannot be regained, and fails if it can. A process that already runs as
// the user keeps its identity and succeeds.
//
// Failures: another mode gives WFM_ERR_UNKNOWN (EINVAL). A null name, or one
// that is no portable login name (1 to 255 bytes of A-Z a-z 0-9 . _ - @, one
// optional trailing '$', no leading '-', not "." or "..") gives
// WFM_ERR_NO_SUCH_USER (EINVAL); an unknown user WFM_ERR_NO_SUCH_USER
// (ENOENT). A switch the process may not make gives WFM_ERR_NOT_PERMITTED
// (EPERM), any other failure WFM_ERR_UNKNOWN (root still regainable:
// ENOTRECOVERABLE).
int WfmLibUGIDSet(int mode, const char* user_name);
// The code of the last failed `WfmLibUGIDSet` of this thread.
int WfmLibGetErr();

// Maps an errno value to one of the codes above. `path` and `op` name the
// file and the operation for the caller's report; they do not change the code.
int WfmParseErrnoToError(int err, const char* path, const char* op);

// A string is split at `sep`, each item trimmed of blanks (space, tab, CR,
// LF) when `trim`, empty items dropped; a null or empty `sep` leaves the
// string one item. An array yields its string items, trimmed and dropped
// alike, and skips the others. The empty string and any other value yield an
// empty array. `version` changes nothing yet. Never throws.
Json::Value StringExplodeEx(const Json::Value& value, const char* sep, int version, bool trim);

// Removes the task from its store when it is finished and leaves a running
// one alone; the caller keeps and deletes the handle. `pid` and `wait` are
// accepted for callers that know the worker; a finished task needs neither.
// Returns 0 when nothing failed.
int WfmLibRemoveFinishedTask(KEL::Task* task, int pid, bool wait);

#endif  // TORQ_WFM_WFM_H_
