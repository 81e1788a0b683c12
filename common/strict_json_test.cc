/*
 * Pins down which texts the strict JSON reader takes and refuses, and what the caller's value
 * holds afterwards. The tests go through ReadStrictJson, with a fresh reader for each text, except
 * two: one keeps a single StrictJsonReader across texts, and the last holds the buffer and stream
 * validators to the same verdict.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace torq {
namespace {

// JsonCpp's equality includes the type, so 42 must come back as an integer and -0.5e1 as the real
// -5.0. The two surrogate escapes must join into one four-byte UTF-8 character.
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
  // Texts holding a NUL are built with an explicit length, as the plain constructor would stop at
  // it and drop the bytes that must get the text refused.
  for (const std::string& text : {
           std::string(""), std::string(" "), std::string("01"), std::string("-"), std::string("+1"),
           std::string("1."), std::string(".5"), std::string("NaN"), std::string("[1,]"),
           std::string("{\"a\":1,}"), std::string("'a'"), std::string("1 2"), std::string("{} x"),
           std::string("\"a\tb\""), std::string("\"\\x41\""), std::string("\"\\ud800\""),
           std::string("\"\xff\""), std::string("\"\xc3\""), std::string("\xef\xbb\xbf{}"),
           std::string("// c\n{}"), std::string("/* c */ 1"), std::string("1\0", 2), std::string("[1]\0x", 5),
           std::string("\"a\0b\"", 5)}) {
    // Starts as 7, so that a null afterwards shows the reader cleared it.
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
  // The second "a" sits in an inner object, so no single object repeats a key.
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
  // A text cut short between two good ones: its failure must not carry over into the next Read.
  EXPECT_FALSE(reader.Read("[1", &value));
  EXPECT_TRUE(reader.Read("{\"b\":true}", &value));
  EXPECT_EQ(Json::Value(true), value["b"]);
}

TEST(StrictJsonTest, RawBytesAreKeptInStringsAndRefusedElsewhere) {
  StrictJsonOptions raw;
  raw.raw_bytes_in_strings = true;
  Json::Value value;
  const std::string text = "{\"\xff\":\"\xfe\x80\",\"ok\":\"\xc3\xa9\"}";
  EXPECT_FALSE(ReadStrictJson(text, &value)) << "not UTF-8";
  ASSERT_TRUE(ReadStrictJson(text, &value, raw));
  EXPECT_EQ("\xfe\x80", value["\xff"].asString());
  EXPECT_EQ("\xc3\xa9", value["ok"].asString());
  // The option loosens nothing else: a raw byte outside a string or straight after a backslash, a
  // byte order mark and the number 01 are still refused.
  for (const char* bad : {"[1,\xff]", "\xef\xbb\xbf[]", "[\"a\"]\xff", "{\"a\":01}", "[\"\\\xff\"]"}) {
    EXPECT_FALSE(ReadStrictJson(bad, &value, raw)) << bad;
  }
}

TEST(StrictJsonTest, AStreamIsJudgedAsTheSameText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : std::vector<std::string>{"{\"a\":[1,2,{\"b\":null}]}", "42", "[1,]", "{\"a\":01}", "\xef\xbb\xbf{}", "[\"\xff\"]",
                                 "[] x", "", deep}) {
    std::istringstream in(text);
    // Only agreement is checked, not which verdict is right. The message is cut to 20 characters
    // because one text has 200000.
    EXPECT_EQ(IsStrictJsonText(text.data(), text.data() + text.size()), IsStrictJsonStream(in)) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace torq
