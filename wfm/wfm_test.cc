#include "wfm/wfm.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WfmParseErrnoToError, MapsTheErrnoTable) {
  const std::vector<std::pair<int, int>> table = {
      {0, WFM_ERR_NONE},
      {EPERM, WFM_ERR_NOT_PERMITTED},       {EACCES, WFM_ERR_NOT_PERMITTED},
      {ENOENT, WFM_ERR_NO_SUCH_FILE},       {ENOTDIR, WFM_ERR_NO_SUCH_FILE},
      {EEXIST, WFM_ERR_FILE_EXISTS},        {ENOTEMPTY, WFM_ERR_FILE_EXISTS},
      {ENOSPC, WFM_ERR_NO_SPACE},           {EDQUOT, WFM_ERR_NO_SPACE},
      {ENAMETOOLONG, WFM_ERR_NAME_TOO_LONG}, {EISDIR, WFM_ERR_IS_DIRECTORY},
      {EIO, WFM_ERR_IO},                    {ELOOP, WFM_ERR_TOO_MANY_LINKS},
      {EMLINK, WFM_ERR_TOO_MANY_LINKS},     {EXDEV, WFM_ERR_CROSS_DEVICE},
      {EBUSY, WFM_ERR_BUSY},                {ETXTBSY, WFM_ERR_BUSY},
      {EROFS, WFM_ERR_READ_ONLY},           {EINVAL, WFM_ERR_UNKNOWN},
      {ENOMEM, WFM_ERR_UNKNOWN},            {-1, WFM_ERR_UNKNOWN},
      {99999, WFM_ERR_UNKNOWN},
  };
  for (const auto& [err, code] : table) {
    EXPECT_EQ(code, WfmParseErrnoToError(err, "/a/b", "copy")) << "errno " << err;
  }
}

TEST(WfmParseErrnoToError, IgnoresPathAndOperation) {
  EXPECT_EQ(WFM_ERR_NO_SUCH_FILE, WfmParseErrnoToError(ENOENT, nullptr, nullptr));
  EXPECT_EQ(WFM_ERR_NO_SUCH_FILE, WfmParseErrnoToError(ENOENT, "", ""));
}

TEST(WfmLibUmask, Puts022InForceAndRestoreGivesTheOldMaskBack) {
  const mode_t before = umask(0077);
  const unsigned int saved = WfmLibUmask();
  EXPECT_EQ(0077u, saved);
  EXPECT_EQ(022u, static_cast<unsigned int>(umask(022)));
  EXPECT_EQ(0, WfmLibRestoreUmask(saved));
  EXPECT_EQ(0077u, static_cast<unsigned int>(umask(before)));
}

}  // namespace
