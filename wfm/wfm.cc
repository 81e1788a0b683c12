// The file-creation mask and the errno mapping.
#include "wfm/wfm.h"

#include <sys/stat.h>

#include <cerrno>

// umask sets the new mask and returns the previous one in a single call. The mask belongs to the
// whole process, so other threads creating files are affected until it is restored.
unsigned int WfmLibUmask() { return static_cast<unsigned int>(umask(022)); }

int WfmLibRestoreUmask(unsigned int saved_mask) {
  umask(static_cast<mode_t>(saved_mask));
  return 0;
}

// Works on the value passed in, not on errno, so a caller must take errno before another call can
// overwrite it.
int WfmParseErrnoToError(int err, const char* /*path*/, const char* /*op*/) {
  switch (err) {
    case 0: return WFM_ERR_NONE;
    case EPERM:
    case EACCES: return WFM_ERR_NOT_PERMITTED;
    case ENOENT:
    case ENOTDIR: return WFM_ERR_NO_SUCH_FILE;
    case EEXIST:
    case ENOTEMPTY: return WFM_ERR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return WFM_ERR_NO_SPACE;
    case ENAMETOOLONG: return WFM_ERR_NAME_TOO_LONG;
    case EISDIR: return WFM_ERR_IS_DIRECTORY;
    case EIO: return WFM_ERR_IO;
    case ELOOP:
    case EMLINK: return WFM_ERR_TOO_MANY_LINKS;
    case EXDEV: return WFM_ERR_CROSS_DEVICE;
    case EBUSY:
    case ETXTBSY: return WFM_ERR_BUSY;
    case EROFS: return WFM_ERR_READ_ONLY;
    default: return WFM_ERR_UNKNOWN;
  }
}
