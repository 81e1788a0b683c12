#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "wfm/wfm.h"

namespace {

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
  return value;
}

struct ExplodeCase {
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
        ExplodeCase{R"("a,b")", ",", true, R"(["a","b"])"},
        ExplodeCase{R"(" a ,\tb\r\n, c d ")", ",", true, R"(["a","b","c d"])"},
        ExplodeCase{R"(" a , b ")", ",", false, R"([" a "," b "])"},
        ExplodeCase{R"(",a,,  ,b,")", ",", true, R"(["a","b"])"},
        ExplodeCase{R"(",a,,b,")", ",", false, R"(["a","b"])"},
        ExplodeCase{R"("one")", ",", true, R"(["one"])"},
        ExplodeCase{R"("a::b:c")", "::", true, R"(["a","b:c"])"},
        ExplodeCase{R"(" a,b ")", "", true, R"(["a,b"])"},
        ExplodeCase{R"(" a,b ")", nullptr, true, R"(["a,b"])"},
        ExplodeCase{R"("")", ",", true, R"([])"},
        ExplodeCase{R"(" , ,")", ",", true, R"([])"},
        ExplodeCase{R"([" a ", 1, "", null, "b,c", {"x":"y"}, ["z"], "  "])", ",", true, R"(["a","b,c"])"},
        ExplodeCase{R"([])", ",", true, R"([])"},
        ExplodeCase{R"(12)", ",", true, R"([])"},
        ExplodeCase{R"(true)", ",", true, R"([])"},
        ExplodeCase{R"(null)", ",", true, R"([])"},
        ExplodeCase{R"({"a":"b"})", ",", true, R"([])"}));

TEST(StringExplodeEx, AlwaysAnswersAnArray) {
  EXPECT_TRUE(StringExplodeEx(Json::Value(), ",", 1, true).isArray());
  EXPECT_TRUE(StringExplodeEx(Json::Value(""), ",", 1, true).isArray());
}

}  // namespace
