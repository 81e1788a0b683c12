/*
 * Checks the reading of option words through a small set of options like those of a command. Each
 * Read builds its readers over the fields of one Options object, so a test can look at what was
 * stored before the reading stopped.
 */
#include "host/option_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace host {
namespace {

// Two options of one value and one that may repeat, as the commands have.
struct Options {
  torq::Status Read(const std::vector<std::string>& words) {
    // Captures the object to append to its tags, so unlike Once it accepts the option again; it
    // refuses only an empty value.
    const OptionReader add_tag = [this](const std::string&, const std::string& value) {
      if (value.empty()) return torq::Status::InvalidArgument("empty tag");
      tags.push_back(value);
      return torq::Status::OK();
    };
    return ReadOptionWords(words, {{"--name", Once(&name)}, {"--dir", Once(&dir)}, {"--tag", add_tag}}, &help);
  }

  std::optional<std::string> name, dir;
  std::vector<std::string> tags;
  bool help = false;
};

TEST(OptionWordsTest, FillsEachSlotAndHandsOnEachRepeatedValue) {
  Options options;
  // The word after an option is its value whatever it looks like: the first "--dir" becomes the
  // name, the second is the option, and the empty word is its value.
  ASSERT_TRUE(options.Read({"--tag", "a", "--name", "--dir", "--dir", "", "--tag", "b"}).ok());
  EXPECT_EQ("--dir", options.name);
  EXPECT_EQ("", options.dir);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), options.tags);
  EXPECT_FALSE(options.help);
}

TEST(OptionWordsTest, StopsAtTheFirstFault) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--name", "a", "--name", "b", "--bogus"}, "--name given twice"},
      {{"--tag", "", "--name"}, "empty tag"},
      {{"--dir", "d", "--bogus", "x"}, "unknown option '--bogus'"},
      {{"--name=a"}, "unknown option '--name=a'"},
      {{"--na", "a"}, "unknown option '--na'"},
      {{"-hx"}, "unknown option '-hx'"},
      {{"stray"}, "unknown option 'stray'"},
      {{"--name", "a", "--dir"}, "--dir needs a value"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, or a slot filled by one would make the next report a repeat.
    const torq::Status s = Options().Read(c.words);
    EXPECT_EQ(torq::Status::Code::kInvalidArgument, s.code()) << c.message;
    EXPECT_EQ(c.message, s.message());
  }
}

TEST(OptionWordsTest, HelpEndsTheReadingWhereverItStands) {
  Options helped;
  // The words after "-h" would be faults if they were read.
  ASSERT_TRUE(helped.Read({"--name", "a", "-h", "--bogus", "--name"}).ok());
  EXPECT_TRUE(helped.help);
  EXPECT_EQ("a", helped.name);
  Options valued;
  ASSERT_TRUE(valued.Read({"--dir", "--help"}).ok()) << "a value that looks like an option is still a value";
  EXPECT_FALSE(valued.help);
  EXPECT_EQ("--help", valued.dir);
}

}  // namespace
}  // namespace host
}  // namespace torq
