// A user who swaps her store directory with a link to another user's store,
// over and over, while root's kel-task creates tasks for her: root's work
// runs as her, so the other user's files never change and nothing of root's
// or of the other user's appears in her tree.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

using torq::test::RunOptions;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::TestUser;

constexpr int kRounds = 300;

std::string StoreDir(const TestUser& user) { return user.home() + "/.local/state/kel/tasks/" + user.name(); }

struct Entry {
  uid_t uid;
  mode_t mode;
  std::string bytes;  // of a regular file
  bool operator==(const Entry& other) const {
    return uid == other.uid && mode == other.mode && bytes == other.bytes;
  }
};

// Everything below `dir`, by relative name, as lstat sees it.
std::map<std::string, Entry> Tree(const std::string& dir) {
  std::map<std::string, Entry> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st;
    const std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    tree[path.substr(dir.size())] = {st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? torq::test::ReadFile(path) : ""};
  }
  return tree;
}

// A process of `user` that exchanges two names of her directory until it
// is ended with the object.
class Swapper {
 public:
  Swapper(const TestUser& user, const std::string& a, const std::string& b) {
    const pid_t pid = fork();
    if (pid != 0) {
      swapper_ = torq::ChildProcess(pid);
      return;
    }
    if (!torq::test::BecomeUser(user.uid(), user.gid())) _exit(1);
    // Pauses of a few hundred microseconds leave each state in place now
    // and then for a whole run, while every run still meets swaps.
    for (unsigned i = 0;; ++i) {
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      usleep(100 + (i % 7) * 150);
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  torq::ChildProcess swapper_;  // killed and reaped with the object
};

class StoreRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and two users";
    chmod(homes_.path().c_str(), 0755);
    alice_ = std::make_unique<TestUser>("kra", Home("alice"));
    bob_ = std::make_unique<TestUser>("krb", Home("bob"));
    ASSERT_TRUE(alice_->ok() && bob_->ok());
    env_.env = torq::test::EnvironmentWithout({"KEL_TASK_ROOT"});
  }

  torq::test::TestUserOptions Home(const std::string& name) const {
    torq::test::TestUserOptions options;
    options.home = homes_.path() + "/" + name;
    return options;
  }

  RunResult KelTask(const std::vector<std::string>& args, const TestUser* as = nullptr) {
    std::vector<std::string> argv = {KEL_TASK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options = env_;
    if (as != nullptr) options.identity = as->identity();
    return RunProgram(argv, options);
  }

  torq::test::TempDir homes_;
  std::unique_ptr<TestUser> alice_;
  std::unique_ptr<TestUser> bob_;
  RunOptions env_;
};

TEST_F(StoreRaceTest, RootCreatingTasksForAUserWhoSwapsHerStoreWithALinkNeverReachesAnother) {
  ASSERT_EQ(KelTask({"create", "--data", "{\"owner\":\"bob\"}"}, bob_.get()).exit_code, 0);
  ASSERT_EQ(KelTask({"create"}, alice_.get()).exit_code, 0);
  const std::map<std::string, Entry> bobs_before = Tree(bob_->home());
  const std::string store = StoreDir(*alice_);
  const std::string other = store + ".alt";
  ASSERT_EQ(torq::test::RunInChild([&] {
              if (!torq::test::BecomeUser(alice_->uid(), alice_->gid())) return 1;
              return symlink(StoreDir(*bob_).c_str(), other.c_str()) == 0 ? 0 : 2;
            }),
            0);

  int created = 0;
  std::string refusal;
  {
    Swapper swapper(*alice_, store, other);
    for (int round = 0; round < kRounds; ++round) {
      RunResult result = KelTask({"--user", alice_->name(), "create", "--data", "{\"round\":1}"});
      if (result.exit_code == 0) {
        ++created;
      } else {
        refusal = result.err;
      }
    }
  }
  EXPECT_GT(created, 0) << "no round found the real directory in place: " << refusal;
  EXPECT_TRUE(Tree(bob_->home()) == bobs_before) << "bob's files changed";
  for (const auto& [name, entry] : Tree(alice_->home())) {
    EXPECT_EQ(entry.uid, alice_->uid()) << name << " in alice's home is not hers";
  }
}

}  // namespace
