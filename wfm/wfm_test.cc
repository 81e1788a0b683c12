/*
 * Tests the errno mapping and the file-creation mask against the real system. The mapping test
 * provokes faults in a temporary directory and passes the resulting errno on, then tries values
 * without a fault behind them. The mask test changes the mask of the test process itself and puts
 * it back at the end.
 */
#include "wfm/wfm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The faults a file operation meets, from the calls themselves, each reach
// the client as the code of its kind.
TEST(WfmParseErrnoToError, TellsTheKindOfARealFault) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/wfm_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string base = dir;
  ASSERT_EQ(0, mkdir((base + "/full").c_str(), 0700));
  // Keeps "full" from being empty, so that the rmdir below fails.
  ASSERT_EQ(0, mkdir((base + "/full/inner").c_str(), 0700));
  const struct {
    const char* what;
    std::function<int()> call;
    int code;
  } kFaults[] = {
      {"a missing file", [&] { return open((base + "/missing").c_str(), O_RDONLY); }, WFM_ERR_NO_SUCH_FILE},
      {"a file below a file", [&] { return open("/dev/null/x", O_RDONLY); }, WFM_ERR_NO_SUCH_FILE},
      {"an existing directory", [&] { return mkdir((base + "/full").c_str(), 0700); }, WFM_ERR_FILE_EXISTS},
      {"a directory not empty", [&] { return rmdir((base + "/full").c_str()); }, WFM_ERR_FILE_EXISTS},
      {"a name too long", [&] { return open((base + "/" + std::string(300, 'n')).c_str(), O_RDONLY); },
       WFM_ERR_NAME_TOO_LONG},
  };
  for (const auto& fault : kFaults) {
    // Cleared so that a value left by the previous row cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(-1, fault.call()) << fault.what;
    EXPECT_EQ(fault.code, WfmParseErrnoToError(errno, "/a/b", "copy")) << fault.what;
  }
  EXPECT_EQ(WFM_ERR_NONE, WfmParseErrnoToError(0, "/a/b", "copy"));
  EXPECT_EQ(WFM_ERR_UNKNOWN, WfmParseErrnoToError(99999, "/a/b", "copy"));
  std::filesystem::remove_all(base);
}

TEST(WfmParseErrnoToError, IgnoresPathAndOperation) {
  EXPECT_EQ(WFM_ERR_NO_SUCH_FILE, WfmParseErrnoToError(ENOENT, nullptr, nullptr));
  EXPECT_EQ(WFM_ERR_NO_SUCH_FILE, WfmParseErrnoToError(ENOENT, "", ""));
}

TEST(WfmLibUmask, Puts022InForceAndRestoreGivesTheOldMaskBack) {
  // Starts from a mask other than 022, so that both the switch and the restore show.
  const mode_t before = umask(0077);
  const unsigned int saved = WfmLibUmask();
  EXPECT_EQ(0077u, saved);
  // The mask can be read only by setting it; setting 022 again leaves it unchanged for the
  // restore.
  EXPECT_EQ(022u, static_cast<unsigned int>(umask(022)));
  EXPECT_EQ(0, WfmLibRestoreUmask(saved));
  // Reads the restored mask and gives the process its own one back.
  EXPECT_EQ(0077u, static_cast<unsigned int>(umask(before)));
}

}  // namespace
