#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace torq {
namespace {

TEST(StrictJsonTest, TakesEveryJsonTextOfTheGrammar) {
  const struct {
    std::string text;
    Json::Value expected;
  } cases[] = {
      {"42", Json::Value(42)},
      {" -0.5e1 ", Json::Value(-5.0)},
      {"\"a\\u00e9\\ud83d\\ude00\"", Json::Value("a\xc3\xa9\xf0\x9f\x98\x80")},
      {"\"\xc3\xa9\"", Json::Value("\xc3\xa9")},
      {"null", Json::Value()},
      {"[true,false]", [] {
         Json::Value array(Json::arrayValue);
         array.append(true);
         array.append(false);
         return array;
       }()},
      {"{\"k\":{}}", [] {
         Json::Value object(Json::objectValue);
         object["k"] = Json::Value(Json::objectValue);
         return object;
       }()},
  };
  for (const auto& c : cases) {
    Json::Value value;
    EXPECT_TRUE(ReadStrictJson(c.text, &value)) << c.text;
    EXPECT_EQ(c.expected, value) << c.text;
  }
}

TEST(StrictJsonTest, RefusesWhatTheRfcDoesNotAllowAndLeavesNull) {
  for (const std::string& text : {
           std::string(""), std::string(" "), std::string("01"), std::string("-"), std::string("+1"),
           std::string("1."), std::string(".5"), std::string("NaN"), std::string("[1,]"),
           std::string("{\"a\":1,}"), std::string("'a'"), std::string("1 2"), std::string("{} x"),
           std::string("\"a\tb\""), std::string("\"\\x41\""), std::string("\"\\ud800\""),
           std::string("\"\xff\""), std::string("\"\xc3\""), std::string("\xef\xbb\xbf{}"),
           std::string("// c\n{}"), std::string("/* c */ 1"), std::string("1\0", 2), std::string("[1]\0x", 5),
           std::string("\"a\0b\"", 5)}) {
    Json::Value value(7);
    EXPECT_FALSE(ReadStrictJson(text, &value)) << ::testing::PrintToString(text);
    EXPECT_TRUE(value.isNull()) << ::testing::PrintToString(text);
  }
}

TEST(StrictJsonTest, RepeatedKeysAndDepthFollowTheOptions) {
  Json::Value value;
  ASSERT_TRUE(ReadStrictJson("{\"a\":1,\"a\":2}", &value));
  EXPECT_EQ(Json::Value(2), value["a"]) << "the last one wins";
  StrictJsonOptions refuse_repeated;
  refuse_repeated.refuse_repeated_keys = true;
  EXPECT_FALSE(ReadStrictJson("{\"a\":1,\"a\":2}", &value, refuse_repeated));
  EXPECT_TRUE(ReadStrictJson("{\"a\":1,\"b\":{\"a\":2}}", &value, refuse_repeated));

  StrictJsonOptions shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(ReadStrictJson("[[1]]", &value, shallow));
  EXPECT_FALSE(ReadStrictJson("[[[[1]]]]", &value, shallow));
  EXPECT_TRUE(value.isNull());
  EXPECT_FALSE(ReadStrictJson(std::string(100000, '[') + std::string(100000, ']'), &value))
      << "deep nesting is refused, not a crash";
}

TEST(StrictJsonTest, OneReaderReadsManyTexts) {
  StrictJsonReader reader;
  Json::Value value;
  EXPECT_TRUE(reader.Read("[1]", &value));
  EXPECT_FALSE(reader.Read("[1", &value));
  EXPECT_TRUE(reader.Read("{\"b\":true}", &value));
  EXPECT_EQ(Json::Value(true), value["b"]);
}

}  // namespace
}  // namespace torq
