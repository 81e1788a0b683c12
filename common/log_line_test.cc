/*
 * Checks how a stream is recognised by its device and inode, and how a priority prefix is parsed.
 * A fresh pipe stands in for the journal, since the comparison works on any descriptor fstat can
 * read. Both tests give most of their cases to near misses, where a looser parser would accept the
 * input.
 */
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
  // In turn: a wrong inode, text after the inode, a third number, no numbers at all, and an empty
  // value.
  for (const std::string& value : {other_inode, own + "x", own + ":1", std::string(":"), std::string("")}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(IsJournalStream(write_end.get(), value.c_str()));
  }
  EXPECT_FALSE(IsJournalStream(write_end.get(), nullptr));
}

TEST(SplitPriorityTest, ReadsThePrefixOfEachLevel) {
  const struct {
    std::string line;
    LogPriority priority;
  } cases[] = {{"<0>a", LogPriority::kError},   {"<3>a", LogPriority::kError}, {"<4>a", LogPriority::kWarning},
               {"<5>a", LogPriority::kInfo}, {"<6>a", LogPriority::kInfo}, {"<7>a", LogPriority::kInfo}};
  for (const auto& c : cases) {
    // Starts at kInfo, so the error and warning cases prove that the priority was written.
    LogPriority priority = LogPriority::kInfo;
    std::string text;
    ASSERT_TRUE(SplitPriority(c.line, &priority, &text)) << c.line;
    EXPECT_EQ(priority, c.priority) << c.line;
    EXPECT_EQ(text, "a");
  }
  // The digit must be 0 to 7 and stand alone between the brackets at the very start: "<44>a" fails
  // because its third character is 4, not >.
  for (const std::string line : {"", "<>", "<8>a", "<4a", "4>a", " <4>a", "<44>a"}) {
    std::string text = "untouched";
    LogPriority priority = LogPriority::kWarning;
    EXPECT_FALSE(SplitPriority(line, &priority, &text)) << line;
    EXPECT_EQ(text, "untouched");
  }
}

}  // namespace
}  // namespace torq
