/*
 * Checks the option reader through one small command-like fixture. Options::Read builds a table
 * whose readers and switches point into the fixture's own fields, runs ReadOptions, and leaves the
 * fields for the test to inspect. The tests cover stored values, the message of the first fault,
 * the early end at a help request, and the rules for operands. Each reading starts from a fresh
 * fixture, because filled slots and set switches would carry over into the next one.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace {

// Two options of one value, one that may repeat and two switches, one of
// them with a letter, as the commands have.
struct Options {
  Status Read(const std::vector<std::string>& words, Operands rule = Operands::kNone) {
    // Unlike Once, this reader takes any number of values. Its refusal of an empty one shows that
    // a reader's own message reaches the caller unchanged.
    const OptionReader add_tag = [this](const std::string&, const std::string& value) {
      if (value.empty()) return Status::InvalidArgument("empty tag");
      tags.push_back(value);
      return Status::OK();
    };
    // The table holds pointers into this object but lives only for this call, so they cannot
    // dangle.
    const OptionTable table{{{"--name", Once(&name)}, {"--dir", Once(&dir)}, {"--tag", add_tag}},
                            {{"--move", &move}, {"--wait", &wait}},
                            {{'m', "--move"}}};
    return ReadOptions(words, table, rule, &operands, &help);
  }

  std::optional<std::string> name, dir;
  std::vector<std::string> tags, operands;
  bool move = false, wait = false, help = false;
};

TEST(OptionsTest, FillsEachSlotAndHandsOnEachRepeatedValue) {
  Options options;
  // "--dir" first appears as the value of "--name" and then as an option, so Once sees it a single
  // time and does not refuse it. The empty word after it is a value as well.
  ASSERT_TRUE(options.Read({"--tag", "a", "--name", "--dir", "--wait", "--dir", "", "--tag", "b"}).ok());
  EXPECT_EQ("--dir", options.name) << "a value that looks like an option is still a value";
  EXPECT_EQ("", options.dir);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), options.tags);
  EXPECT_TRUE(options.wait);
  EXPECT_FALSE(options.move);
  EXPECT_FALSE(options.help);
}

TEST(OptionsTest, StopsAtTheFirstFaultAndTakesOnlyWholeNames) {
  // Words placed after a fault prove that reading stopped there: in the first case "--bogus" would
  // give another message if it were reached. The escape byte in "--\x1b[2J" must come back as the
  // visible text \x1B.
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--name", "a", "--name", "b", "--bogus"}, "--name given twice"},
      {{"--tag", "", "--name"}, "empty tag"},
      {{"--dir", "d", "--bogus", "x"}, "unknown option '--bogus'"},
      {{"--name=a"}, "unknown option '--name=a'"},
      {{"--na", "a"}, "unknown option '--na'"},
      {{"--mov"}, "unknown option '--mov'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-mx"}, "unknown option '-mx'"},
      {{"stray"}, "unknown option 'stray'"},
      {{"--"}, "unknown option '--'"},
      {{"--\x1b[2J"}, "unknown option '--\\x1B[2J'"},
      {{"--name", "a", "--dir"}, "--dir needs a value"},
  };
  for (const auto& c : cases) {
    // A new Options for each case; with a shared one, a name stored by the first case would make a
    // later "--name" fail as given twice.
    const Status s = Options().Read(c.words);
    EXPECT_EQ(Status::Code::kInvalidArgument, s.code()) << c.message;
    EXPECT_EQ(c.message, s.message());
  }
}

TEST(OptionsTest, HelpEndsTheReadingWhereverItStands) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--name", "a", "-h", "--bogus"}, {"--name", "a", "--help", "--name"},
        {"--name", "a", "-mh", "--bogus"}}) {
    Options helped;
    // Each list has something after the help request that would be a fault, "--bogus" or a
    // "--name" without its value, so an ok status means it was never read.
    ASSERT_TRUE(helped.Read(words).ok());
    EXPECT_TRUE(helped.help);
    EXPECT_EQ("a", helped.name);
  }
}

TEST(OptionsTest, OperandsStopTheReadingOrStandAmongTheOptions) {
  Options stopped;
  // After "list" even "--bogus" is only an operand, and "--move" leaves its switch alone.
  ASSERT_TRUE(stopped.Read({"--wait", "list", "--move", "--bogus"}, Operands::kStopAtFirst).ok());
  EXPECT_TRUE(stopped.wait);
  EXPECT_FALSE(stopped.move);
  EXPECT_EQ((std::vector<std::string>{"list", "--move", "--bogus"}), stopped.operands);

  Options mixed;
  // "-" is kept as an operand and "--" is not. What follows "--" is copied unread, so "--name"
  // stores nothing.
  ASSERT_TRUE(mixed.Read({"a", "-m", "-", "--wait", "b", "--", "--name", "c"}, Operands::kAnywhere).ok());
  EXPECT_TRUE(mixed.move);
  EXPECT_TRUE(mixed.wait);
  EXPECT_FALSE(mixed.name.has_value());
  EXPECT_EQ((std::vector<std::string>{"a", "-", "b", "--name", "c"}), mixed.operands);
}

TEST(OptionsTest, AUsageErrorIsOneLineThatPointsToHelp) {
  EXPECT_EQ("torq-webapi: unknown option '--frob'; try 'torq-webapi --help'",
            UsageLine("torq-webapi", "unknown option '--frob'"));
}

}  // namespace
}  // namespace torq
