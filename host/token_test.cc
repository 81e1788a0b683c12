/*
 * Checks that tokens are random hex, that comparison needs the whole text, and how a root server's
 * token file is placed, replaced, removed and refused. The file tests share a fixture that points
 * KEL_TASK_ROOT at a fresh temporary directory, which goes again after each test.
 */
#include "host/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace TORQ {
namespace {

TEST(TokenTest, Is128RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string token;
    ASSERT_TRUE(NewToken(&token).ok());
    ASSERT_EQ(32u, token.size());
    EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef")) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so 32 entries mean that no token came twice.
  EXPECT_EQ(32u, seen.size());
}

TEST(TokenTest, ComparesWholeTokensOnly) {
  EXPECT_TRUE(TokensEqual("00ff", "00ff"));
  EXPECT_FALSE(TokensEqual("00ff", "00fe"));
  EXPECT_FALSE(TokensEqual("00ff", "00f"));
  EXPECT_FALSE(TokensEqual("00ff", "00ff0"));
  // Equal texts, yet no match: an absent token must not pass by meeting another absent one.
  EXPECT_FALSE(TokensEqual("", ""));
}

class TokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/torq_token_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    ASSERT_TRUE(LookUpServedUser("root", &user_).ok());
    // TearDown runs after a skip too, so the directory made above is still removed.
    if (geteuid() != 0) GTEST_SKIP() << "serving as root keeps the token in the store; needs root";
    setenv("KEL_TASK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  ServedUser user_;
};

TEST_F(TokenFileTest, RootKeepsItInTheServedUsersStoreDirectory) {
  std::string path;
  {
    std::unique_ptr<TokenFile> file;
    ASSERT_TRUE(TokenFile::Write(user_, "feedface", &file).ok());
    path = file->path();
    EXPECT_EQ(root_ + "/root/serve.token", path);
    struct stat st;
    // Unlike stat, lstat does not follow a link, so the check for a regular file also rules out a
    // symbolic link.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(user_.uid, st.st_uid);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("feedface", line);
    // A second server replaces the file whole.
    std::unique_ptr<TokenFile> second;
    ASSERT_TRUE(TokenFile::Write(user_, "c0ffee", &second).ok());
    std::ifstream again(path);
    std::getline(again, line);
    EXPECT_EQ("c0ffee", line);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A temporary file left behind by either write would be counted here as well.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(root_ + "/root"), {}))
      << "only the store itself is left";
}

TEST_F(TokenFileTest, RefusesADirectoryOpenToOthers) {
  ASSERT_EQ(0, mkdir((root_ + "/root").c_str(), 0700));
  // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755), so chmod sets the open
  // mode exactly.
  ASSERT_EQ(0, chmod((root_ + "/root").c_str(), 0777));
  std::unique_ptr<TokenFile> file;
  EXPECT_FALSE(TokenFile::Write(user_, "feedface", &file).ok());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/root/serve.token"));
}

}  // namespace
}  // namespace TORQ
