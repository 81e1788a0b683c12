/*
 * Checks WfmLibRemoveFinishedTask against a real SQLite store in a private directory. SetUp writes
 * one finished and one running task for the current user, and the tests open that store through
 * KEL::TaskMgr, dispose of tasks and look at what the store and the history then hold. Removals
 * commit when the TaskMgr is destroyed, so each test that removes a task ends that object's life
 * before it reads the result.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "taskstore/history.h"
#include "taskstore/kel_task.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "wfm/wfm.h"

namespace {

// A store for the running user under a private KEL_TASK_ROOT, written in the
// store's documented file format: one finished and one running task.
class FinishedTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
    const std::string dir = root_.path() + "/" + user_;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // A failed ASSERT in WriteStore returns from WriteStore only, but gtest does not run the test
    // body after a fatal failure in SetUp.
    WriteStore(dir + "/tasks.db");
  }

  void WriteStore(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    // sqlite3_open usually yields a handle even when it fails, so the handle gets its owner before
    // rc is checked and is closed either way.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(SQLITE_OK, rc);
    // The history test looks for the finished task's values again: created 1700000000, progress
    // 73.5 and pid 1.
    const char* script =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL,"
        " finished INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;"
        "PRAGMA user_version = 1;"
        "INSERT INTO task VALUES ('Brackenmoor_done', 1700000000, 1), ('Brackenmoor_running', 1700000001, 0);"
        "INSERT INTO task_property VALUES ('Brackenmoor_done', 'data', '{\"pid\":1}'),"
        " ('Brackenmoor_done', 'progress', '73.5'), ('Brackenmoor_running', 'data', '{\"pid\":1}');";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(), script, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db.get());
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
  }

  // Opens a new TaskMgr for each call, so it reports what is committed and not what another open
  // store still has pending.
  Json::Value TaskIds() const { return KEL::TaskMgr(user_.c_str()).getAllTaskId(); }

  torq::test::TempDir root_;
  // Must stay below root_, whose path it reads when it is built. Being destroyed first, it also
  // ends before the directory does.
  torq::test::ScopedEnv root_env_{"KEL_TASK_ROOT", root_.path().c_str()};
  std::string user_;
};

TEST_F(FinishedTaskTest, RemovesAFinishedTaskAndLeavesARunningOne) {
  ASSERT_EQ(2u, TaskIds().size()) << "the store was not read";
  auto store = std::make_unique<KEL::TaskMgr>(user_.c_str());
  std::unique_ptr<KEL::Task> done(store->getTask("Brackenmoor_done"));
  std::unique_ptr<KEL::Task> running(store->getTask("Brackenmoor_running"));
  ASSERT_NE(nullptr, done);
  ASSERT_NE(nullptr, running);

  EXPECT_EQ(0, WfmLibRemoveFinishedTask(done.get(), 1, true));
  // The result is 0 for a task left alone as well as for a removed one, so only the ids left in
  // the store tell the two apart.
  EXPECT_EQ(0, WfmLibRemoveFinishedTask(running.get(), -1, true));
  store.reset();  // the request's removals commit with its store

  Json::Value left(Json::arrayValue);
  left.append("Brackenmoor_running");
  EXPECT_EQ(left, TaskIds());
  // The handles are still the caller's, and usable.
  EXPECT_STREQ("Brackenmoor_done", done->getTaskId());
  EXPECT_EQ(1, running->getProperty("data")["pid"].asInt());
}

TEST_F(FinishedTaskTest, KeepsTheRemovedTasksFinalRecordsInTheHistory) {
  auto store = std::make_unique<KEL::TaskMgr>(user_.c_str());
  std::unique_ptr<KEL::Task> done(store->getTask("Brackenmoor_done"));
  std::unique_ptr<KEL::Task> running(store->getTask("Brackenmoor_running"));
  ASSERT_NE(nullptr, done);
  ASSERT_NE(nullptr, running);
  // The end time is stamped during the removal, so the test can only bound it between two clock
  // readings.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(0, WfmLibRemoveFinishedTask(running.get(), -1, true));
  ASSERT_EQ(0, WfmLibRemoveFinishedTask(done.get(), 1, true));
  store.reset();  // kept with the request's removals

  std::unique_ptr<KEL::History> history;
  ASSERT_TRUE(KEL::History::Open(user_, &history).ok());
  std::vector<KEL::FinishedTaskRecord> kept;
  ASSERT_TRUE(history->Read(0, 0, &kept).ok());
  ASSERT_EQ(1u, kept.size()) << "a running task is not kept";
  EXPECT_EQ("Brackenmoor_done", kept[0].task_id);
  EXPECT_EQ(1700000000, kept[0].created);
  EXPECT_GE(kept[0].ended, before);
  EXPECT_LE(kept[0].ended, static_cast<int64_t>(std::time(nullptr)));
  // 73.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(73.5, kept[0].progress.asDouble());
  EXPECT_EQ(1, kept[0].data["pid"].asInt());
}

TEST_F(FinishedTaskTest, ATaskWhoseHistoryCannotBeKeptStaysInTheStore) {
  const std::string history_path = root_.path() + "/" + user_ + "/history.db";
  // With a link to /dev/null in the place of the history database, the final records cannot be
  // kept.
  ASSERT_EQ(0, symlink("/dev/null", history_path.c_str()));
  {
    // The block destroys the store before the count below, so a removal still pending would have
    // committed and left one task, not two.
    KEL::TaskMgr store(user_.c_str());
    std::unique_ptr<KEL::Task> done(store.getTask("Brackenmoor_done"));
    ASSERT_NE(nullptr, done);
    WfmLibRemoveFinishedTask(done.get(), 1, true);
  }
  EXPECT_EQ(2u, TaskIds().size());
}

// The null check comes before any use of the task, so this test needs no store.
TEST(WfmLibRemoveFinishedTask, NoTaskIsAFailure) { EXPECT_EQ(-1, WfmLibRemoveFinishedTask(nullptr, 1, true)); }

}  // namespace
