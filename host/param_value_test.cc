/*
 * Pins down which parameter texts count as JSON and which stay strings, and how KEY=VALUE is split
 * before its value goes through the same parsing. The long table carries most of the rules; deep
 * nesting has a test of its own because its text is generated.
 */
#include "common/strict_json.h"
#include "host/param_value.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace torq {
namespace host {
namespace {

// Builds the expected arrays and objects with the strict reader itself, and reports the text if it
// is refused.
Json::Value ParsedJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(torq::ReadStrictJson(text, &value)) << text;
  return value;
}

// A parameter's text and the value it must become; an expected string equal to the text means that
// parsing was refused.
struct ValueCase {
  const char* text;
  Json::Value expected;
};

TEST(ParseParamValueTest, JsonTextsBecomeTheirValueAndAllElseAString) {
  // The first group must parse, up to the largest unsigned 64-bit number; the second must come
  // back unchanged, character for character.
  const ValueCase cases[] = {
      {"", Json::Value("")},
      {"123", Json::Value(123)},
      {"-7", Json::Value(-7)},
      {"18446744073709551615", Json::Value(Json::UInt64(18446744073709551615ull))},
      {"1.5e2", Json::Value(150.0)},
      {"true", Json::Value(true)},
      {"null", Json::Value()},
      {" 12 ", Json::Value(12)},
      {"\"quoted\"", Json::Value("quoted")},
      {"\"\"", Json::Value("")},
      {"[\"Brackenmoor_1\",\"Brackenmoor_2\"]", ParsedJson("[\"Brackenmoor_1\",\"Brackenmoor_2\"]")},
      {"{\"a\":{\"b\":[1,null]}}", ParsedJson("{\"a\":{\"b\":[1,null]}}")},
      {"\"a\\u00e9\\n\"", Json::Value("a\xc3\xa9\n")},
      // Not JSON, though a lenient reader takes several of them.
      {"Brackenmoor_1,Brackenmoor_2", Json::Value("Brackenmoor_1,Brackenmoor_2")},
      {"-", Json::Value("-")},
      {"0123", Json::Value("0123")},
      {"+1", Json::Value("+1")},
      {"1.", Json::Value("1.")},
      {".5", Json::Value(".5")},
      {"1e", Json::Value("1e")},
      {"1e400", Json::Value("1e400")},
      {"NaN", Json::Value("NaN")},
      {"1 2", Json::Value("1 2")},
      {"true x", Json::Value("true x")},
      {"tru", Json::Value("tru")},
      {"[1,]", Json::Value("[1,]")},
      {"{\"a\":1,\"a\":2}", Json::Value("{\"a\":1,\"a\":2}")},
      {"'single'", Json::Value("'single'")},
      {"\"raw\ttab\"", Json::Value("\"raw\ttab\"")},
      {"\"bad \\x escape\"", Json::Value("\"bad \\x escape\"")},
      {"\"\\ud800\"", Json::Value("\"\\ud800\"")},
      {"[\"\xc3\"]", Json::Value("[\"\xc3\"]")},  // not UTF-8
      {"\xEF\xBB\xBF" "1", Json::Value("\xEF\xBB\xBF" "1")},  // a byte order mark
      {"\"unterminated", Json::Value("\"unterminated")},
      {"[1] // comment", Json::Value("[1] // comment")},
      {"   ", Json::Value("   ")},
  };
  for (const ValueCase& c : cases) {
    // Equality of Json::Value compares the type as well, so the number 12 would not pass for the
    // string "12".
    EXPECT_EQ(ParseParamValue(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(ParseParamValueTest, NestingBeyondTheLimitStaysAString) {
  // 100000 levels is far beyond the limit of 256, so the reader must refuse the text without
  // exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ParseParamValue(deep), Json::Value(deep));
  // 200 levels lies under the limit and must still parse, which shows that depth caused the
  // refusal above.
  const std::string shallow = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(ParseParamValue(shallow).isArray());
}

TEST(ParseParamArgTest, SplitsAtTheFirstEqualsSign) {
  std::string key;
  Json::Value value;
  // Nothing follows the '=', so the value is the empty string and not a fault.
  ASSERT_TRUE(ParseParamArg("taskid=", &key, &value).ok());
  EXPECT_EQ(key, "taskid");
  EXPECT_EQ(value, Json::Value(""));
  // Only the first '=' splits: the key is "filter" and the rest, "a=b", is no JSON and stays a
  // string.
  ASSERT_TRUE(ParseParamArg("filter=a=b", &key, &value).ok());
  EXPECT_EQ(key, "filter");
  EXPECT_EQ(value, Json::Value("a=b"));
  // The part after the '=' is parsed as JSON, giving the number 50 and not the string "50".
  ASSERT_TRUE(ParseParamArg("limit=50", &key, &value).ok());
  EXPECT_EQ(value, Json::Value(50));
}

TEST(ParseParamArgTest, RefusesAMissingNameOrEqualsSign) {
  std::string key;
  Json::Value value;
  // The '=' stands at position 0, which leaves no name; the two texts below have no '=' at all.
  EXPECT_FALSE(ParseParamArg("=1", &key, &value).ok());
  EXPECT_FALSE(ParseParamArg("limit", &key, &value).ok());
  EXPECT_FALSE(ParseParamArg("", &key, &value).ok());
}

}  // namespace
}  // namespace host
}  // namespace torq
