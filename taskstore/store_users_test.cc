// Two real users: each store belongs to its user, and a process that runs
// as one user reaches that user's store only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "taskstore/kel_task.h"
#include "taskstore/store_fs.h"
#include "taskstore/store_path.h"
#include "taskstore/task_writer.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::SizeIs;
using torq::test::TestUser;

// Gives each test two real accounts with homes below one temporary directory. Adding accounts
// takes root, so without it SetUp skips and the test body does not run.
class TwoUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users";
    // Both users pass through this directory to reach their homes, so others need search
    // permission on it.
    chmod(homes_.path().c_str(), 0755);
    user_a_ = std::make_unique<TestUser>("kelt", HomeBelow("a"));
    user_b_ = std::make_unique<TestUser>("kelt", HomeBelow("b"));
    ASSERT_TRUE(user_a_->ok() && user_b_->ok()) << "useradd failed";
  }

  torq::test::TestUserOptions HomeBelow(const std::string& name) const {
    torq::test::TestUserOptions options;
    options.home = homes_.path() + "/" + name;
    return options;
  }

  // Creates one task in the user's store, as root.
  std::string CreateTaskFor(const TestUser& user) {
    std::unique_ptr<TaskWriter> writer;
    torq::Status s = TaskWriter::Open(user.name(), &writer);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::string id;
    // Open is checked without ending the helper, because gtest's fatal checks cannot be used in a
    // function that returns a value. This guard avoids a null writer, and the returned identifier
    // is then empty.
    if (writer) {
      EXPECT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
    }
    return id;
  }

  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky, so an unexpected special bit fails too. With lstat a link is not mistaken for its
  // target.
  static void ExpectOwned(const std::string& path, const TestUser& user, mode_t mode) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, user.uid()) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  // Declared first and so destroyed last, after the accounts whose homes lie in it.
  torq::test::TempDir homes_;
  std::unique_ptr<TestUser> user_a_;
  std::unique_ptr<TestUser> user_b_;
};

// Root does the writing, yet the results must be the user's, or the user's own processes could not
// open their store later.
TEST_F(TwoUsersTest, RootCreatesEachStoreOwnedByItsUser) {
  torq::test::ScopedTaskRoot root;
  for (const TestUser* user : {user_a_.get(), user_b_.get()}) {
    SCOPED_TRACE(user->name());
    // Stays open until the checks are done, because SQLite normally deletes its -wal and -shm
    // files when the last connection closes.
    std::unique_ptr<TaskWriter> writer;
    ASSERT_TRUE(TaskWriter::Open(user->name(), &writer).ok());
    std::string id;
    ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
    const std::string dir = root.path() + "/" + user->name();
    ExpectOwned(dir, *user, 0700);
    ExpectOwned(dir + "/tasks.db", *user, 0600);
    // SQLite's side files, open while the writer is, belong to the user too.
    ExpectOwned(dir + "/tasks.db-wal", *user, 0600);
    ExpectOwned(dir + "/tasks.db-shm", *user, 0600);
  }
}

// With no root variable the store goes below the home in the account record. HOME is pointed at
// root's home to show that it has no say.
TEST_F(TwoUsersTest, DefaultRootIsBelowThePasswdHomeAndBelongsToTheUser) {
  torq::test::ScopedEnv no_root("KEL_TASK_ROOT", nullptr);
  torq::test::ScopedEnv home("HOME", "/root");  // a root server keeps root's $HOME
  const std::string id = CreateTaskFor(*user_a_);
  const std::string home_a = user_a_->home();
  // Each level made on the way is checked, since a .local left to root would keep the user from
  // adding anything to it. These levels are 0755; the store's own directory below them is 0700.
  for (const char* dir : {"/.local", "/.local/state", "/.local/state/kel", "/.local/state/kel/tasks"}) {
    ExpectOwned(home_a + dir, *user_a_, 0755);
  }
  const std::string store_dir = home_a + "/.local/state/kel/tasks/" + user_a_->name();
  ExpectOwned(store_dir, *user_a_, 0700);
  ExpectOwned(store_dir + "/tasks.db", *user_a_, 0600);
  StoreUser store_user;
  ASSERT_TRUE(LookupStoreUser(user_a_->name(), &store_user).ok());
  EXPECT_EQ(StoreRootOf(store_user), home_a + "/.local/state/kel/tasks");
  TaskMgr mgr(user_a_->name().c_str());
  EXPECT_THAT(torq::test::Strings(mgr.getAllTaskId()), ElementsAre(id));
}

// The home is the user's to change, so a link there could lead root's writes to any place the user
// picks.
TEST_F(TwoUsersTest, RootIsNotSteeredOutOfTheHomeByALink) {
  torq::test::ScopedEnv no_root("KEL_TASK_ROOT", nullptr);
  torq::test::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (user_b_->home() + "/.local").c_str()), 0);
  std::unique_ptr<TaskWriter> writer;
  EXPECT_FALSE(TaskWriter::Open(user_b_->name(), &writer).ok());
  // A refusal alone is not enough: nothing may have been made behind the link before it.
  EXPECT_TRUE(torq::test::ListTree(elsewhere.path()).empty());
}

// Giving up root is final for a process, so that part runs in a child while the parent keeps root
// to prepare and inspect both stores. The codes 10 to 14 tell which step failed.
TEST_F(TwoUsersTest, ProcessOfUserAReachesOnlyTheStoreOfA) {
  torq::test::ScopedTaskRoot root;
  const std::string id_a = CreateTaskFor(*user_a_);
  const std::string id_b = CreateTaskFor(*user_b_);
  const TestUser& a = *user_a_;
  const TestUser& b = *user_b_;
  int code = torq::test::RunInChild([&] {
    // Comes first, so that nothing in the child is opened with root's rights.
    if (!torq::test::BecomeUser(a.uid(), a.gid())) return 10;
    TaskMgr mine(a.name().c_str());
    Json::Value ids = mine.getAllTaskId("Brackenmoor_");
    if (ids.size() != 1 || ids[0].asString() != id_a) return 11;
    TaskMgr theirs(b.name().c_str());
    if (theirs.getAllTaskId().size() != 0 || theirs.getTask(id_b.c_str()) != nullptr) return 12;
    std::unique_ptr<TaskWriter> writer;
    std::string id;
    if (!TaskWriter::Open(a.name(), &writer).ok() || !writer->CreateTask("Brackenmoor_", &id).ok()) return 13;
    // TaskWriter::Open compares user ids before it creates or opens a store file, which gives this
    // exact code.
    if (TaskWriter::Open(b.name(), &writer).code() != torq::Status::Code::kPermissionDenied) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // One task was made by root and one by the child; the other user's store still holds its single
  // task.
  EXPECT_EQ(TaskMgr(a.name().c_str()).getAllTaskId().size(), 2u);
  EXPECT_THAT(torq::test::Strings(TaskMgr(b.name().c_str()).getAllTaskId()), ElementsAre(id_b));
}

// A reader that removed tasks leaves its WAL to the store's next writer:
// made by root, it must still be the user's to write.
TEST_F(TwoUsersTest, WalLeftByARootReaderStaysTheUsers) {
  torq::test::ScopedTaskRoot root;
  const std::string kept = CreateTaskFor(*user_a_);
  const std::string removed = CreateTaskFor(*user_a_);
  {
    // The reader runs as root here, and remove() makes it write, which is what brings root into
    // the WAL.
    TaskMgr mgr(user_a_->name().c_str());
    std::unique_ptr<Task> task(mgr.getTask(removed.c_str()));
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->remove(), 0);
  }
  const std::string db = root.StorePath(user_a_->name());
  // The reader is closed by now, yet both side files must still exist as well as belong to the
  // user.
  ExpectOwned(db + "-wal", *user_a_, 0600);
  ExpectOwned(db + "-shm", *user_a_, 0600);
  const TestUser& a = *user_a_;
  int code = torq::test::RunInChild([&] {
    if (!torq::test::BecomeUser(a.uid(), a.gid())) return 10;
    std::unique_ptr<TaskWriter> writer;
    std::string id;
    if (!TaskWriter::Open(a.name(), &writer).ok() || !writer->CreateTask("Brackenmoor_", &id).ok()) return 11;
    // Three tasks were made and one removed, so two remain: the kept one and the child's own.
    return TaskMgr(a.name().c_str()).getAllTaskId().size() == 2 ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  const std::vector<std::string> ids = torq::test::Strings(TaskMgr(a.name().c_str()).getAllTaskId());
  EXPECT_THAT(ids, SizeIs(2));
  EXPECT_THAT(ids, Contains(kept));
  EXPECT_THAT(ids, Not(Contains(removed)));
  // Root's removal and the user's insert went through the same store, so the file is checked as a
  // whole at the end.
  EXPECT_EQ(torq::test::QuerySql(db, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace KEL
