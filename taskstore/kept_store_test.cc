// A process that serves one user's requests one after another keeps the
// user's store open between them, but only while it is still the file that
// a fresh open would trust.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "taskstore/kel_task.h"
#include "testsupport/scoped_env.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using torq::test::QuerySql;

// What a producer, or the user by hand, does to the store meanwhile.
bool ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file makes this fail instead of leaving a new empty store
  // behind.
  bool done = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// Fixture that writes a one-task store for the current user under a temporary root and sets the
// variable that turns keeping on. The tests change the file between calls of Ids() and look at
// what the next call returns.
class KeptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
    ASSERT_TRUE(WriteStore(root_.path(), "Brackenmoor_first"));
  }

  bool WriteStore(const std::string& root, const std::string& id) {
    return torq::test::WriteStoreBySql(root, user_,
                                    std::string("PRAGMA journal_mode = WAL;") + torq::test::kSchemaSql +
                                        "INSERT INTO task VALUES ('" + id + "', 1700000000, 1);");
  }

  // The manager is a temporary that dies with the statement, so each call stands for one request,
  // and only a kept store can outlive it.
  Json::Value Ids() const { return TaskMgr(user_.c_str()).getAllTaskId(); }
  std::string Dir() const { return root_.path() + "/" + user_; }

  torq::test::ScopedTaskRoot root_;
  torq::test::ScopedEnv keep_{kKeepStoreOpenVariable, "1"};
  std::string user_;
};

// A null id gives an empty array, not a JSON null, because the two compare as different values.
Json::Value IdList(const char* id) {
  Json::Value ids(Json::arrayValue);
  if (id != nullptr) ids.append(id);
  return ids;
}

TEST_F(KeptStoreTest, ServesTheNextRequestAndSeesWhatWasWrittenMeanwhile) {
  EXPECT_EQ(IdList("Brackenmoor_first"), Ids());
  // SQLite deletes the -wal file when the last connection closes cleanly, so finding it after the
  // request has ended shows that a connection is still open.
  EXPECT_EQ(0, access((Dir() + "/tasks.db-wal").c_str(), F_OK)) << "the store was not kept open";
  ASSERT_TRUE(ExecSql(root_.StorePath(user_), "INSERT INTO task VALUES ('Brackenmoor_second', 1700000001, 0)"));
  EXPECT_EQ(2u, Ids().size());
  {
    // The removal is only queued until the manager goes, so this scope must end before the checks
    // below.
    TaskMgr mgr(user_.c_str());
    std::unique_ptr<Task> task(mgr.getTask("Brackenmoor_first"));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(0, task->remove());
  }
  EXPECT_EQ(IdList("Brackenmoor_second"), Ids()) << "the kept store's removals did not commit";
  EXPECT_EQ("Brackenmoor_second", QuerySql(root_.StorePath(user_), "SELECT group_concat(id) FROM task"));
}

// Whatever took the kept file's place is judged as a fresh open judges it.
TEST_F(KeptStoreTest, IsOpenedAfreshWhenItsFileOrSchemaChanged) {
  ASSERT_EQ(IdList("Brackenmoor_first"), Ids());
  const std::string other_root = root_.path() + "/other";
  ASSERT_EQ(0, mkdir(other_root.c_str(), 0755));
  ASSERT_TRUE(WriteStore(other_root, "Brackenmoor_replaced"));
  // The old -wal and -shm go too, so that they are not taken for the new file's. An open
  // connection could still read the unlinked file and answer Brackenmoor_first.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((root_.StorePath(user_) + suffix).c_str());
  ASSERT_EQ(0, rename((other_root + "/" + user_ + "/tasks.db").c_str(), root_.StorePath(user_).c_str()));
  EXPECT_EQ(IdList("Brackenmoor_replaced"), Ids()) << "the kept store read a file no longer there";

  ASSERT_TRUE(ExecSql(root_.StorePath(user_), "CREATE TRIGGER t AFTER DELETE ON task BEGIN SELECT 1; END"));
  EXPECT_EQ(IdList(nullptr), Ids()) << "a schema with a trigger is trusted";

  // Seeing the task again proves that the trigger alone caused the refusal, and that the next
  // empty list comes from the mode.
  ASSERT_TRUE(ExecSql(root_.StorePath(user_), "DROP TRIGGER t"));
  ASSERT_EQ(IdList("Brackenmoor_replaced"), Ids());
  ASSERT_EQ(0, chmod(root_.StorePath(user_).c_str(), 0666));
  EXPECT_EQ(IdList(nullptr), Ids()) << "a store writable by others is trusted";
}

}  // namespace
}  // namespace KEL
