#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace torq {
namespace {

TEST(StrictJsonTest, RawBytesAreKeptInStringsAndRefusedElsewhere) {
  StrictJsonOptions raw;
  raw.raw_bytes_in_strings = true;
  Json::Value value;
  const std::string text = "{\"\xff\":\"\xfe\x80\",\"ok\":\"\xc3\xa9\"}";
  EXPECT_FALSE(ReadStrictJson(text, &value)) << "not UTF-8";
  ASSERT_TRUE(ReadStrictJson(text, &value, raw));
  EXPECT_EQ("\xfe\x80", value["\xff"].asString());
  EXPECT_EQ("\xc3\xa9", value["ok"].asString());
  for (const char* bad : {"[1,\xff]", "\xef\xbb\xbf[]", "[\"a\"]\xff", "{\"a\":01}", "[\"\\\xff\"]"}) {
    EXPECT_FALSE(ReadStrictJson(bad, &value, raw)) << bad;
  }
}

TEST(StrictJsonTest, AStreamIsJudgedAsTheSameText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : std::vector<std::string>{"{\"a\":[1,2,{\"b\":null}]}", "42", "[1,]", "{\"a\":01}", "\xef\xbb\xbf{}", "[\"\xff\"]",
                                 "[] x", "", deep}) {
    std::istringstream in(text);
    EXPECT_EQ(IsStrictJsonText(text.data(), text.data() + text.size()), IsStrictJsonStream(in)) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace torq
