/*
 * Runs RemoveUnchangedFile on a real file in a scratch directory. SetUp writes the file and
 * records its stat in copied_, standing for the state at copy time; each test then disturbs the
 * file or not, and Remove() compares against that record.
 */
#include "copy/source_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace copy {
namespace {

class RemoveUnchangedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // O_PATH is enough, since the descriptor only serves as the base for calls that take a
    // directory and a name.
    dir_.Reset(open(scratch_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
    ASSERT_TRUE(torq::test::WriteFile(Path(), "copied"));
    ASSERT_EQ(0, stat(Path().c_str(), &copied_));
  }

  std::string Path() const { return scratch_.path() + "/file"; }
  bool Exists() const { return access(Path().c_str(), F_OK) == 0; }
  Removal Remove() {
    struct stat after;
    int err = 0;
    return RemoveUnchangedFile(dir_.get(), "file", copied_, &after, &err);
  }

  torq::test::TempDir scratch_;
  UniqueFd dir_;
  struct stat copied_ {};
};

TEST_F(RemoveUnchangedFileTest, RemovesTheFileThatWasCopied) {
  EXPECT_EQ(Removal::kRemoved, Remove());
  EXPECT_FALSE(Exists());
  // rmdir succeeds only on an empty directory, so a leftover set-aside name would fail here.
  EXPECT_EQ(0, rmdir(scratch_.path().c_str()));  // nothing set aside is left
  ASSERT_EQ(0, mkdir(scratch_.path().c_str(), 0700));
}

TEST_F(RemoveUnchangedFileTest, KeepsAFileThatChangedOrWasReplaced) {
  ASSERT_TRUE(torq::test::WriteFile(Path(), "copied, and then some"));
  EXPECT_EQ(Removal::kChanged, Remove());
  EXPECT_EQ("copied, and then some", torq::test::ReadFile(Path()));

  ASSERT_EQ(0, unlink(Path().c_str()));
  ASSERT_TRUE(torq::test::WriteFile(Path(), "copied"));  // same size, another inode
  EXPECT_EQ(Removal::kChanged, Remove());
  EXPECT_TRUE(Exists());
}

TEST_F(RemoveUnchangedFileTest, KeepsAFileOpenForWriting) {
  UniqueFd writer(open(Path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // The open writer makes each lease attempt fail, so this call takes about 200 ms (100 tries, 2
  // ms apart). It needs a file system that grants leases.
  EXPECT_EQ(Removal::kInUse, Remove());
  EXPECT_TRUE(Exists());
  writer.Reset();
  // The busy result came before any rename, so the change time is untouched and copied_ still
  // matches.
  EXPECT_EQ(Removal::kRemoved, Remove());
}

}  // namespace
}  // namespace copy
}  // namespace torq
