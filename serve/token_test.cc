/*
 * Checks the form of new tokens, then runs TokenFile::Open on a real directory as a root server
 * would. The fixture points TORQ_TOKEN_DIR into a temporary tree, and each call of its Open stands
 * for one server start, so comparing the returned tokens shows whether the file was taken or
 * replaced. The tests damage the file or the directory themselves before such a start.
 */
#include "serve/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "testsupport/files.h"

namespace torq {
namespace host {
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
  EXPECT_EQ(32u, seen.size());
}

class TokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp but TearDown still runs, which is why it checks root_ for empty before
    // removing anything.
    if (geteuid() != 0) GTEST_SKIP() << "a root server's token file; needs root";
    char pattern[] = "/tmp/torq_token_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    dir_ = root_ + "/tokens";
    ASSERT_TRUE(LookUpServedUser("root", &user_).ok());
    setenv("TORQ_TOKEN_DIR", dir_.c_str(), 1);
    setenv("KEL_TASK_ROOT", (root_ + "/tasks").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TORQ_TOKEN_DIR");
    unsetenv("KEL_TASK_ROOT");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Returns an empty string when TokenFile::Open fails, leaving *reused as it was. Callers start
  // it at true, so a false must have come from Open.
  std::string Open(bool fresh, bool* reused = nullptr) {
    std::unique_ptr<TokenFile> file;
    if (!TokenFile::Open(user_, fresh, &file).ok()) return "";
    EXPECT_EQ(dir_ + "/root.token", file->path());
    if (reused != nullptr) *reused = file->reused();
    return file->token();
  }

  std::string path() const { return dir_ + "/root.token"; }

  std::string root_;
  std::string dir_;
  ServedUser user_;
};

TEST_F(TokenFileTest, IsKeptAcrossServersOutsideEveryStore) {
  bool reused = true;
  const std::string first = Open(false, &reused);
  ASSERT_EQ(32u, first.size());
  EXPECT_FALSE(reused);
  struct stat st;
  ASSERT_EQ(0, lstat(path().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(user_.uid, st.st_uid);
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  // mkdirat cuts the mode by the umask: 0711 survives 022, but 077 would leave 0700 and fail here.
  EXPECT_EQ(0711u, st.st_mode & 07777);
  std::ifstream in(path());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(first, line);

  EXPECT_EQ(first, Open(false, &reused)) << "a restart keeps the token";
  EXPECT_TRUE(reused);
  const std::string fresh = Open(true, &reused);
  EXPECT_FALSE(reused);
  EXPECT_NE(first, fresh);
  EXPECT_EQ(fresh, Open(false));
  // The iterator lists dot files too, so a temporary file left behind by ReplaceFile would be
  // counted.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_), {})) << "only the token file is left";
  EXPECT_FALSE(std::filesystem::exists(root_ + "/tasks")) << "the token made a store";
}

// A kept file that is not the user's alone, or holds something else, is
// never taken: a new token replaces it.
TEST_F(TokenFileTest, AFileThatIsNotGoodGetsANewToken) {
  // 32 digits and a newline make 33 bytes. With the x added it is 34, which just fits
  // ReadKeptToken's buffer, so the extra byte is seen and the text refused.
  const std::string good = "0123456789abcdef0123456789abcdef\n";
  struct Damage {
    const char* what;
    std::function<void(const std::string&)> apply;
  } damages[] = {
      {"other content", [](const std::string& p) { torq::test::WriteFile(p, "0123\n"); }},
      {"trailing text", [&good](const std::string& p) { torq::test::WriteFile(p, good + "x"); }},
      {"open to others", [](const std::string& p) { chmod(p.c_str(), 0644); }},
      {"another owner", [](const std::string& p) { ASSERT_EQ(0, chown(p.c_str(), 65534, 65534)); }},
      {"a second link", [this](const std::string& p) { link(p.c_str(), (root_ + "/elsewhere").c_str()); }},
      {"a symbolic link", [this, &good](const std::string& p) {
         // The target would pass every other check, so only O_NOFOLLOW keeps it from being taken.
         torq::test::WriteFile(root_ + "/target", good);
         chmod((root_ + "/target").c_str(), 0600);
         unlink(p.c_str());
         symlink((root_ + "/target").c_str(), p.c_str());
       }},
  };
  for (const Damage& damage : damages) {
    ASSERT_FALSE(Open(true).empty()) << damage.what;
    torq::test::WriteFile(path(), good);
    chmod(path().c_str(), 0600);
    ASSERT_EQ(good.substr(0, 32), Open(false)) << "an intact file is kept";
    damage.apply(path());
    bool reused = true;
    const std::string token = Open(false, &reused);
    EXPECT_FALSE(reused) << damage.what;
    EXPECT_EQ(32u, token.size()) << damage.what;
    EXPECT_NE(good.substr(0, 32), token) << damage.what;
    struct stat st;
    ASSERT_EQ(0, lstat(path().c_str(), &st)) << damage.what;
    // The rename put a new file under the name: a second link keeps the old file, and the new one
    // has a link count of 1.
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0) << damage.what;
    unlink((root_ + "/elsewhere").c_str());
  }
}

TEST_F(TokenFileTest, RefusesADirectoryOpenToOthers) {
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  // The umask may have cut mkdir's mode, so chmod sets the bits exactly; 0777 & 022 is 022, which
  // OpenKeptDir refuses.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  std::unique_ptr<TokenFile> file;
  EXPECT_FALSE(TokenFile::Open(user_, false, &file).ok());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace host
}  // namespace torq
