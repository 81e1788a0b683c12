#include "common/log_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"

namespace torq {
namespace {

TEST(IsJournalStreamTest, OnlyTheDeviceAndInodeOfTheDescriptorItself) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  struct stat st {};
  ASSERT_EQ(fstat(write_end.get(), &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other_inode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(write_end.get(), own.c_str()));
  for (const std::string& value : {other_inode, own + "x", own + ":1", std::string(":"), std::string("")}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(IsJournalStream(write_end.get(), value.c_str()));
  }
  EXPECT_FALSE(IsJournalStream(write_end.get(), nullptr));
}

}  // namespace
}  // namespace torq
