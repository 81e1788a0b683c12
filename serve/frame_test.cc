/*
 * Checks length-prefixed frames at two levels: EncodeFrame's output fed to a FrameReader in
 * pieces, and whole frames read from a pipe by ReadFrame. The cases cover the split points of a
 * sample frame, the limit itself and one past it, and a stream that ends between frames as against
 * one that ends inside a frame.
 */
#include "serve/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"

namespace torq {
namespace host {
namespace {

// Gives only the header of a frame of `length` bytes, so a test can announce a payload that never
// comes.
std::string Header(uint32_t length) { return EncodeFrame(std::string(length, 'x')).substr(0, kFrameHeaderBytes); }

TEST(FrameTest, ArrivesWholeInAnyPieces) {
  const std::string frame = EncodeFrame("{\"a\":1}");
  ASSERT_EQ(std::string("\0\0\0\x07", 4), frame.substr(0, 4));
  // The frame is 4 + 7 = 11 bytes, so `cut` runs from 0 to 11; at both ends one Append gets no
  // bytes, and the last must still report kDone.
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    FrameReader reader(64);
    reader.Append(frame.data(), cut);
    EXPECT_EQ(FrameReader::State::kDone, reader.Append(frame.data() + cut, frame.size() - cut)) << cut;
    EXPECT_EQ("{\"a\":1}", reader.TakePayload()) << cut;
  }
}

TEST(FrameTest, RefusesWhatIsTooLongOrGoesOn) {
  struct Case {
    const char* what;
    std::string bytes;
    FrameReader::State state;
  } cases[] = {
      {"a length past the limit, before any of it", Header(65), FrameReader::State::kBroken},
      {"a huge length", std::string("\xff\xff\xff\xff", 4), FrameReader::State::kBroken},
      {"bytes past the frame", EncodeFrame("ab") + "c", FrameReader::State::kBroken},
      {"a frame at the limit", EncodeFrame(std::string(64, 'y')), FrameReader::State::kDone},
      {"an empty frame", EncodeFrame(""), FrameReader::State::kDone},
      {"half a header", std::string("\0\0", 2), FrameReader::State::kMore},
  };
  for (const Case& c : cases) {
    FrameReader reader(64);
    EXPECT_EQ(c.state, reader.Append(c.bytes.data(), c.bytes.size())) << c.what;
  }
}

TEST(FrameTest, ReadFrameReadsOneFrameAndTellsTheEndFromABreak) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  torq::UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string bytes = EncodeFrame("one") + EncodeFrame("two") + Header(2) + "t";
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(write_end.get(), bytes.data(), bytes.size()));
  // With the writer closed, the lone "t" of a promised 2 bytes is followed by the end of the pipe;
  // otherwise the third read would block.
  write_end.Reset();
  std::string payload;
  ASSERT_TRUE(ReadFrame(read_end.get(), 16, &payload).ok());
  EXPECT_EQ("one", payload);
  ASSERT_TRUE(ReadFrame(read_end.get(), 16, &payload).ok());
  EXPECT_EQ("two", payload);
  EXPECT_EQ(torq::Status::Code::kIOError, ReadFrame(read_end.get(), 16, &payload).code()) << "cut inside";
  EXPECT_EQ(torq::Status::Code::kNotFound, ReadFrame(read_end.get(), 16, &payload).code()) << "the end";

  ASSERT_EQ(0, pipe(fds));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  // The write end stays open, so 17 against a limit of 16 has to be refused from the header alone:
  // waiting for the payload would hang.
  const std::string long_one = Header(17);
  ASSERT_EQ(4, write(write_end.get(), long_one.data(), long_one.size()));
  EXPECT_EQ(torq::Status::Code::kInvalidArgument, ReadFrame(read_end.get(), 16, &payload).code());
}

}  // namespace
}  // namespace host
}  // namespace torq
