/*
 * Checks the splitting of strings and arrays through a table of cases, each holding its input and
 * expected result as JSON text. Both are parsed before the comparison, so a case can give any kind
 * of JSON value as input. A separate test covers values built directly in C++ and checks only that
 * the result is an array.
 */
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/strict_json.h"
#include "wfm/wfm.h"

namespace {

// A failed parse is reported with its text but does not stop the test, so the comparison still
// runs on whatever `value` then holds.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(torq::ReadStrictJson(text, &value)) << text;
  return value;
}

// `name` becomes the suffix of the test's name, so it must be unique and free of spaces and
// punctuation. In the raw literals, escapes such as \t are decoded by the JSON parser, not by the
// C++ compiler. `sep` may be null.
struct ExplodeCase {
  const char* name;
  const char* input;  // JSON text
  const char* sep;
  bool trim;
  const char* expected;  // JSON array text
};

class StringExplodeExTest : public testing::TestWithParam<ExplodeCase> {};

TEST_P(StringExplodeExTest, YieldsTheItems) {
  const ExplodeCase& c = GetParam();
  EXPECT_EQ(ParseJson(c.expected), StringExplodeEx(ParseJson(c.input), c.sep, 2, c.trim)) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringExplodeExTest,
    testing::Values(
        ExplodeCase{"Plain", R"("a,b")", ",", true, R"(["a","b"])"},
        ExplodeCase{"ItemsTrimmedOfBlanks", R"(" a ,\tb\r\n, c d ")", ",", true, R"(["a","b","c d"])"},
        ExplodeCase{"UntrimmedKeepsBlanks", R"(" a , b ")", ",", false, R"([" a "," b "])"},
        ExplodeCase{"EmptyItemsDropped", R"(",a,,  ,b,")", ",", true, R"(["a","b"])"},
        ExplodeCase{"EmptyItemsDroppedUntrimmed", R"(",a,,b,")", ",", false, R"(["a","b"])"},
        ExplodeCase{"OneItem", R"("one")", ",", true, R"(["one"])"},
        ExplodeCase{"LongSeparator", R"("a::b:c")", "::", true, R"(["a","b:c"])"},
        ExplodeCase{"EmptySeparatorSplitsNothing", R"(" a,b ")", "", true, R"(["a,b"])"},
        ExplodeCase{"NoSeparatorSplitsNothing", R"(" a,b ")", nullptr, true, R"(["a,b"])"},
        ExplodeCase{"EmptyString", R"("")", ",", true, R"([])"},
        ExplodeCase{"OnlySeparatorsAndBlanks", R"(" , ,")", ",", true, R"([])"},
        ExplodeCase{"ArrayYieldsItsStrings", R"([" a ", 1, "", null, "b,c", {"x":"y"}, ["z"], "  "])", ",", true, R"(["a","b,c"])"},
        ExplodeCase{"EmptyArray", R"([])", ",", true, R"([])"},
        ExplodeCase{"Number", R"(12)", ",", true, R"([])"},
        ExplodeCase{"Bool", R"(true)", ",", true, R"([])"},
        ExplodeCase{"Null", R"(null)", ",", true, R"([])"},
        ExplodeCase{"Object", R"({"a":"b"})", ",", true, R"([])"}),
    [](const testing::TestParamInfo<ExplodeCase>& info) { return info.param.name; });

// A null value and an empty string yield no items, yet the result must be an empty array and not a
// JSON null.
TEST(StringExplodeEx, AlwaysAnswersAnArray) {
  EXPECT_TRUE(StringExplodeEx(Json::Value(), ",", 1, true).isArray());
  EXPECT_TRUE(StringExplodeEx(Json::Value(""), ",", 1, true).isArray());
}

}  // namespace
