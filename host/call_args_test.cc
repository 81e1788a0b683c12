/*
 * Checks the parser on whole word lists (every option, the required ones alone, a table of refused
 * lines, help) and then ParseVersion by itself at the edges of int. Each case parses into a fresh
 * CallArgs, because the parser fills the object in place and fields it does not reach keep their
 * defaults.
 */
#include "host/call_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace host {
namespace {

TEST(ParseCallArgsTest, ReadsEveryOption) {
  CallArgs args;
  ASSERT_TRUE(ParseCallArgs({"--method", "list", "--param", "offset=5", "--api", "TORQ.X", "--version", "3",
                             "--param", "taskid=", "--user", "alice", "--module-dir", "/m", "--request-timeout", "3"},
                            &args)
                  .ok());
  EXPECT_EQ(args.api, "TORQ.X");
  EXPECT_EQ(args.version, 3);
  EXPECT_EQ(args.method, "list");
  // The text 5 is read as JSON, so the integer 5 is stored and not a string.
  EXPECT_EQ(args.params["offset"], Json::Value(5));
  // Nothing after the equals sign still makes a parameter, whose value is the empty string.
  EXPECT_EQ(args.params["taskid"], Json::Value(""));
  EXPECT_EQ(args.user, std::optional<std::string>("alice"));
  EXPECT_EQ(args.module_dir, std::optional<std::string>("/m"));
  EXPECT_EQ(args.request_timeout_seconds, 3);
  EXPECT_FALSE(args.help);
}

TEST(ParseCallArgsTest, WithoutParamsTheParamsAreAnEmptyObject) {
  CallArgs args;
  // -1 has to be taken as the value of --version although it starts with a dash.
  ASSERT_TRUE(ParseCallArgs({"--api", "A", "--version", "-1", "--method", "m"}, &args).ok());
  EXPECT_EQ(args.version, -1);
  EXPECT_TRUE(args.params.isObject());
  // A null value has size 0 as well, so it takes both checks to tell an empty object from null.
  EXPECT_EQ(args.params.size(), 0u);
  EXPECT_FALSE(args.user.has_value());
  EXPECT_EQ(args.request_timeout_seconds, 10);
}

// Rows built on the valid line --api A --version 1 --method m spoil or add one thing, so a refusal
// points at that thing. The numbers sit just past the limits: 2147483648 is the largest int plus
// one, and 0 and 3601 enclose the timeout range 1 to 3600.
TEST(ParseCallArgsTest, RefusesMalformedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--api", "A", "--version", "1"},
      {"--api", "A", "--version", "1", "--method"},
      {"--api", "A", "--version", "1", "--method", "m", "--api", "B"},
      {"--api", "A", "--version", "1x", "--method", "m"},
      {"--api", "A", "--version", "+1", "--method", "m"},
      {"--api", "A", "--version", "", "--method", "m"},
      {"--api", "A", "--version", "2147483648", "--method", "m"},
      {"--api", "A", "--version", "1", "--method", "m", "--param", "=1"},
      {"--api", "A", "--version", "1", "--method", "m", "--param", "noequals"},
      {"--api", "A", "--version", "1", "--method", "m", "--param", "k=1", "--param", "k=2"},
      {"--api", "A", "--version", "1", "--method", "m", "--user", ""},
      {"--api", "A", "--version", "1", "--method", "m", "--api=A"},
      {"--api", "A", "--version", "1", "--method", "m", "stray"},
      {"--api", "A", "--version", "1", "--method", "m", "--request-timeout", "0"},
      {"--api", "A", "--version", "1", "--method", "m", "--request-timeout", "3601"},
      {"--api", "A", "--version", "1", "--method", "m", "--request-timeout", "1.5"},
  };
  for (const auto& words : cases) {
    CallArgs args;
    std::string joined;
    // The brackets keep empty words visible in a failure message: an empty user name shows as
    // [--user][].
    for (const auto& w : words) joined += "[" + w + "]";
    EXPECT_FALSE(ParseCallArgs(words, &args).ok()) << joined;
  }
}

TEST(ParseCallArgsTest, HelpNeedsNothingElse) {
  CallArgs args;
  // --version and --method are missing, so this passes only while help is honoured before the
  // required options are checked.
  ASSERT_TRUE(ParseCallArgs({"--api", "A", "--help"}, &args).ok());
  EXPECT_TRUE(args.help);
}

TEST(ParseVersionTest, TakesTheWholeIntRange) {
  int version = 0;
  EXPECT_TRUE(ParseVersion("2147483647", &version));
  EXPECT_EQ(version, 2147483647);
  EXPECT_TRUE(ParseVersion("-2147483648", &version));
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would involve a wider type.
  EXPECT_EQ(version, -2147483647 - 1);
  // A sign without digits, a leading blank that strtoll alone would skip, and 11 digits, one more
  // than the length cap allows.
  EXPECT_FALSE(ParseVersion("-", &version));
  EXPECT_FALSE(ParseVersion(" 1", &version));
  EXPECT_FALSE(ParseVersion("99999999999", &version));
}

}  // namespace
}  // namespace host
}  // namespace torq
