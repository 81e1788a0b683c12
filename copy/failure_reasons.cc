/*
 * Maps a copy error to a stable cause key and words for people. ReasonOf looks first among the
 * reasons the copier sets, then in the errno table, and last builds a cause from the errno number,
 * so an errno without a row still gets an answer. The tables are constant and nothing is kept
 * between calls.
 */
#include "copy/failure_reasons.h"

#include <cerrno>
#include <cstring>

#include "copy/copy_job.h"

namespace torq {
namespace copy {

const char kStoppedReason[] = "the copy was stopped before this was done";
const char kChangedReason[] = "it changed while it was copied; the source is kept";
const char kChangedSinceReason[] = "it changed after it was copied; the source is kept";
const char kInUseReason[] = "another program has it open for writing; the source is kept";
const char kNotEmptyReason[] = "it holds entries that were not moved";
const char kNotCopiedReason[] = "only files, directories and symbolic links are copied";

namespace {

struct NamedReason {
  const char* words;
  const char* cause;
};

// A reason constant without a row here is not recognised, and ReasonOf falls back to the errno.
const NamedReason kNamedReasons[] = {
    {kStoppedReason, "stopped"},        {kChangedReason, "changed"},     {kChangedSinceReason, "changed_since"},
    {kInUseReason, "in_use"},           {kNotEmptyReason, "not_empty"},  {kNotCopiedReason, "not_copied"},
};

struct ErrnoReason {
  int err;
  const char* cause;
  const char* words;
};

// Grouped by what the user can do about it: errnos of one cause share it.
const ErrnoReason kErrnoReasons[] = {
    {EACCES, "not_permitted", "Permission denied"},
    {EPERM, "not_permitted", "Permission denied"},
    {ENOENT, "missing", "No such file or folder"},
    {ENOTDIR, "missing", "No such file or folder"},
    {EEXIST, "exists", "Already exists"},
    {ENOTEMPTY, "exists", "Already exists"},
    {ENOSPC, "no_space", "No space left on the device"},
    {EDQUOT, "no_space", "No space left on the device"},
    {ENAMETOOLONG, "name_too_long", "Name too long"},
    {EISDIR, "is_folder", "Is a folder"},
    {EIO, "io", "Input/output error"},
    {ELOOP, "links", "Too many links, or a loop of links"},
    {EMLINK, "links", "Too many links, or a loop of links"},
    {EXDEV, "cross_device", "Cannot be moved to another device"},
    {EBUSY, "busy", "Busy: in use by another program"},
    {ETXTBSY, "busy", "Busy: in use by another program"},
    {EROFS, "read_only", "Read-only file system"},
};

}  // namespace

// The named reason comes first because the errno may say less: ENOTSUP with kNotCopiedReason gives
// "not_copied", while ENOTSUP alone would give only its number.
FailureReason ReasonOf(const CopyError& error) {
  for (const NamedReason& named : kNamedReasons) {
    if (error.reason == named.words) return {named.cause, named.words};
  }
  for (const ErrnoReason& row : kErrnoReasons) {
    if (row.err == error.err) return {row.cause, row.words};
  }
  // strerror may reuse its buffer on a later call, so its text is copied into the string that is
  // returned.
  return {"errno_" + std::to_string(error.err), std::strerror(error.err)};
}

}  // namespace copy
}  // namespace torq
