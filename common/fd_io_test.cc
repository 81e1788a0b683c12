/*
 * Checks over a real pipe that ReadAll appends across several chunks, and with an invalid
 * descriptor that a failure leaves the string alone.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace torq {
namespace {

TEST(ReadAllTest, AppendsEverythingUntilTheEnd) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string sent(10000, 'x');  // more than one read's chunk
  ASSERT_TRUE(WriteAll(write_end.get(), sent).ok());
  // ReadAll sees the end once the last write end is closed; left open, it would block here.
  write_end.Reset();
  std::string bytes = "kept:";
  ASSERT_TRUE(ReadAll(read_end.get(), &bytes).ok());
  EXPECT_EQ("kept:" + sent, bytes);
}

TEST(ReadAllTest, FailedReadKeepsWhatCameBefore) {
  std::string bytes = "kept";
  EXPECT_EQ(Status::Code::kIOError, ReadAll(-1, &bytes).code());
  EXPECT_EQ("kept", bytes);
}

}  // namespace
}  // namespace torq
