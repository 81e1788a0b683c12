/*
 * Feeds texts to ChildReply through Append in fixed-size pieces and checks the result: where the
 * bytes are held, whether they read back unchanged, and which texts IsReply accepts. The same
 * large text serves both tests, so the shape check also runs on a reply that has left memory.
 */
#include "serve/child_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace torq {
namespace host {
namespace {

ChildReply ReplyOf(const std::string& text, size_t piece) {
  ChildReply reply;
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(reply.Append(text.data() + at, std::min(piece, text.size() - at)));
  }
  return reply;
}

// The string of x's alone is as long as the in-memory limit, so the 39 bytes of JSON around it
// take the text past it.
std::string LargeSuccess() {
  return "{\"success\":true,\"data\":[\"" + std::string(ChildReply::kInMemoryBytes, 'x') + "\",{\"a\":null}]}";
}

TEST(ChildReplyTest, ALargeReplyMovesToAFileAndReadsBackWhole) {
  const std::string text = LargeSuccess();
  // Sixteen pieces of 65536 bytes come to exactly kInMemoryBytes; the seventeenth, of 39 bytes,
  // crosses it.
  ChildReply reply = ReplyOf(text, 65536);
  ASSERT_TRUE(reply.in_file());
  EXPECT_EQ(text.size(), reply.size());
  EXPECT_TRUE(reply.IsReply());
  std::string back;
  ASSERT_TRUE(reply.ReadText(&back).ok());
  EXPECT_EQ(text, back);
  EXPECT_TRUE(reply.TakeFile().valid());
}

TEST(ChildReplyTest, OnlyTheHostsReplyShapesPass) {
  const std::string large = LargeSuccess();
  struct Case {
    std::string text;
    bool is_reply;
  } cases[] = {
      {"{\"success\":true,\"data\":null}", true},
      {"{\"success\":false,\"error\":{\"code\":1000}}", true},
      {large, true},
      {large.substr(0, large.size() - 1), false},
      {large + " x", false},
      {"{\"data\":[" + large.substr(23), false},
      {"{\"success\":false,\"error\":{\"code\":\"1\"}}", false},
      {"{\"success\":false,\"error\":{\"code\":1},\"data\":1}", false},
      {"{\"success\":true,\"data\":01}", false},
      {"{\"success\":true}", false},
      {"", false},
  };
  // The empty text makes no Append call, so that case asks IsReply of an untouched reply.
  for (const Case& c : cases) {
    EXPECT_EQ(c.is_reply, ReplyOf(c.text, 4096).IsReply()) << c.text.substr(0, 60) << " (" << c.text.size() << ")";
  }
  EXPECT_TRUE(ChildReply::Error(1006).IsReply());
}

}  // namespace
}  // namespace host
}  // namespace torq
