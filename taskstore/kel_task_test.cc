/*
 * Checks how TaskMgr and Task read and remove tasks in stores that were written by SQL rather than
 * through these classes. The fixture fills a store with awkward ids and property values, opens a
 * manager on it and hands out task handles. Its tests pin down which values are fixed when a
 * handle is fetched, which are read anew, and when a removal reaches other readers. A second group
 * builds missing or damaged stores from a table and expects each to read as empty, stay unchanged
 * on disk and log at most one line.
 */
#include "taskstore/kel_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using torq::test::LogCapture;
using torq::test::QuerySql;
using torq::test::ScopedTaskRoot;

// A store made with plain SQL in the documented format, as another
// producer would write it.
class HandWrittenStoreTest : public ::testing::Test {
 protected:
  // The rows are chosen for their edge cases. As an SQL LIKE pattern, "a_b%c" would also match
  // "aXbYc", and both have no properties. The creation time 2147483653 does not fit a signed
  // 32-bit integer. The 5000 nested arrays are well-formed JSON, but too deep to be accepted.
  // There are 8 tasks and 10 properties; tests below rely on both counts.
  void SetUp() override {
    const std::string sql = std::string(torq::test::kSchemaSql) +
                            "INSERT INTO task VALUES"
                            " ('Brackenmoor_b', 100, 0), ('Brackenmoor_a', 2147483653, 1),"
                            " ('brackenmoor_C', 300, 0), ('BrackenmoorX1', 400, 0), ('sharemove1', 500, 0),"
                            " ('a_b%c', 600, 0), ('aXbYc', 700, 0), ('Z', 800, 0);"
                            "INSERT INTO task_property VALUES"
                            " ('Brackenmoor_a', 'data', '{\"api\":\"TORQ.Brackenmoor.Copy\",\"pid\":42}'),"
                            " ('Brackenmoor_a', 'progress', '42.5'),"
                            " ('Brackenmoor_b', 'data', '{not json'),"
                            " ('Brackenmoor_b', 'progress', '\"50\"'),"
                            " ('brackenmoor_C', 'data', '{} trailing'),"
                            " ('brackenmoor_C', 'progress', 'true'),"
                            " ('BrackenmoorX1', 'data', '/* note */ {}'),"
                            " ('BrackenmoorX1', 'progress', '7'),"
                            " ('sharemove1', 'data', '" +
                            std::string(5000, '[') + std::string(5000, ']') +
                            "'),"
                            " ('Z', 'data', '[1,2]');";
    ASSERT_TRUE(torq::test::WriteStoreBySql(root_.path(), user_, sql));
    // The manager is made after the store is written, so it finds a complete one.
    mgr_ = std::make_unique<TaskMgr>(user_.c_str());
  }

  // getTask hands over a raw pointer that the caller must delete. Wrapping it here frees it, and a
  // null result stays a null pointer that tests can compare.
  std::unique_ptr<Task> Get(const char* id) { return std::unique_ptr<Task>(mgr_->getTask(id)); }

  // Members are destroyed in reverse order, so the manager goes first, while the log capture and
  // the root directory still exist. Keep mgr_ last.
  ScopedTaskRoot root_;
  LogCapture log_;
  std::string user_ = torq::test::CurrentUserName();
  std::unique_ptr<TaskMgr> mgr_;
};

TEST_F(HandWrittenStoreTest, ListsIdsInByteOrder) {
  // Byte order puts capitals before the underscore and the underscore before small letters. Hence
  // "BrackenmoorX1" precedes "Brackenmoor_a", "Z" precedes "aXbYc", and "brackenmoor_C" lands far
  // from its capitalised siblings.
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId()), ElementsAre("BrackenmoorX1", "Brackenmoor_a", "Brackenmoor_b", "Z", "aXbYc",
                                                     "a_b%c", "brackenmoor_C", "sharemove1"));
  EXPECT_TRUE(mgr_->getAllTaskId().isArray());
  // Listing ids must not complain about the broken property values in the same store.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HandWrittenStoreTest, PrefixIgnoresCaseAndHasNoPatternCharacters) {
  // "BrackenmoorX1" is left out because the underscore stands for itself. The order is still byte
  // order, although case is ignored in matching.
  const std::vector<std::string> file_manager_tasks = {"Brackenmoor_a", "Brackenmoor_b", "brackenmoor_C"};
  EXPECT_EQ(torq::test::Strings(mgr_->getAllTaskId("Brackenmoor_")), file_manager_tasks);
  EXPECT_EQ(torq::test::Strings(mgr_->getAllTaskId("BRACKENMOOR_")), file_manager_tasks);
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("a_")), ElementsAre("a_b%c"));
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("a_b%")), ElementsAre("a_b%c"));
  // No id has a percent sign as its second character, so nothing matches; as a wildcard it would
  // have found two tasks.
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("a%")), ElementsAre());
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("SHAREMOVE")), ElementsAre("sharemove1"));
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("sharemove1x")), ElementsAre());
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("")), SizeIs(8));
  // No match gives an empty array rather than null, so callers can iterate without a check.
  EXPECT_TRUE(mgr_->getAllTaskId("nothing").isArray());
}

TEST_F(HandWrittenStoreTest, HandleCarriesRowValues) {
  std::unique_ptr<Task> task = Get("Brackenmoor_a");
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->getTaskId(), "Brackenmoor_a");
  // As a signed number those bits are 2147483653 - 4294967296 = -2147483643.
  EXPECT_EQ(task->getCreateTime(), -2147483643);  // low 32 bits of 2^31 + 5
  EXPECT_TRUE(task->isFinished());
  std::unique_ptr<Task> running = Get("Brackenmoor_b");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->getCreateTime(), 100);
  EXPECT_FALSE(running->isFinished());
}

TEST_F(HandWrittenStoreTest, UnknownOrDifferentlyCasedIdHasNoTask) {
  // Fetching by id is case-sensitive, unlike the prefix filter, and a mere prefix of an id does
  // not match either. Empty and null ids give no task rather than a crash.
  EXPECT_EQ(Get("brackenmoor_a"), nullptr);
  EXPECT_EQ(Get("Brackenmoor_"), nullptr);
  EXPECT_EQ(Get(""), nullptr);
  EXPECT_EQ(Get(nullptr), nullptr);
}

TEST_F(HandWrittenStoreTest, PropertiesReadAsJsonOrNull) {
  // The handle is a temporary that ends with this statement; the value is held separately and
  // stays usable.
  Json::Value data = Get("Brackenmoor_a")->getProperty("data");
  ASSERT_TRUE(data.isObject());
  EXPECT_EQ(data["api"].asString(), "TORQ.Brackenmoor.Copy");
  EXPECT_EQ(data["pid"].asInt(), 42);
  EXPECT_TRUE(Get("Z")->getProperty("data").isArray());
  for (const char* id : {"Brackenmoor_b", "brackenmoor_C", "BrackenmoorX1", "sharemove1", "aXbYc"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Get(id)->getProperty("data").isNull());  // invalid, trailing text, comment, too deep, absent
  }
  EXPECT_TRUE(Get("Brackenmoor_a")->getProperty("missing").isNull());
  EXPECT_TRUE(Get("Brackenmoor_a")->getProperty(nullptr).isNull());
}

// The number must be a JSON number: the string "50" is not converted and true does not count as 1.
// The fallbacks differ from 0 so that a result of zero cannot pass for the default.
TEST_F(HandWrittenStoreTest, DoublePropertyIsNumberOrDefault) {
  EXPECT_DOUBLE_EQ(Get("Brackenmoor_a")->getDoubleProperty("progress", 0.0), 42.5);
  EXPECT_DOUBLE_EQ(Get("BrackenmoorX1")->getDoubleProperty("progress", 0.0), 7.0);
  EXPECT_DOUBLE_EQ(Get("Brackenmoor_b")->getDoubleProperty("progress", -1.0), -1.0);   // a string
  EXPECT_DOUBLE_EQ(Get("brackenmoor_C")->getDoubleProperty("progress", -1.0), -1.0);   // a boolean
  EXPECT_DOUBLE_EQ(Get("Z")->getDoubleProperty("progress", 3.0), 3.0);                 // absent
  EXPECT_DOUBLE_EQ(Get("Brackenmoor_a")->getDoubleProperty("data", 9.0), 9.0);         // an object
}

TEST_F(HandWrittenStoreTest, PropertiesAreReadAtEachCall) {
  std::unique_ptr<Task> task = Get("Brackenmoor_a");
  // Changes the store behind the open manager. The second UPDATE has no WHERE clause, so it marks
  // all tasks as unfinished.
  ASSERT_TRUE(torq::test::WriteStoreBySql(root_.path(), user_,
                                       "UPDATE task_property SET value = '12' WHERE task_id = 'Brackenmoor_a'"
                                       " AND name = 'progress'; UPDATE task SET finished = 0;"));
  EXPECT_DOUBLE_EQ(task->getDoubleProperty("progress", 0.0), 12.0);
  EXPECT_TRUE(task->isFinished());  // read once, when fetched
  // A fresh handle sees the new state, while the older one keeps the flag it was fetched with.
  EXPECT_FALSE(Get("Brackenmoor_a")->isFinished());
}

TEST_F(HandWrittenStoreTest, RemoveDeletesTaskAndPropertiesAndHandleStaysUsable) {
  std::unique_ptr<Task> task = Get("Brackenmoor_a");
  // A second handle to the same task shows that a removal through one is seen through the other.
  std::unique_ptr<Task> second = Get("Brackenmoor_a");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->remove(), 0);
  // The id and the finished flag live in the handle, so they survive the removal; properties come
  // from the store and are gone.
  EXPECT_STREQ(task->getTaskId(), "Brackenmoor_a");
  EXPECT_TRUE(task->isFinished());
  EXPECT_TRUE(task->getProperty("data").isNull());
  EXPECT_DOUBLE_EQ(second->getDoubleProperty("progress", -1.0), -1.0);
  EXPECT_EQ(task->remove(), -1);  // nothing left to remove
  EXPECT_EQ(Get("Brackenmoor_a"), nullptr);
  EXPECT_THAT(torq::test::Strings(mgr_->getAllTaskId("brackenmoor_")), ElementsAre("Brackenmoor_b", "brackenmoor_C"));
  // A separate reader still counts the row, although the manager's own handles no longer find it:
  // the removal is not yet committed.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task WHERE id = 'Brackenmoor_a'"), "1")
      << "committed before the manager went";
  mgr_.reset();  // the removal commits, though handles remain
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task WHERE id = 'Brackenmoor_a'"), "0");
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task_property WHERE task_id = 'Brackenmoor_a'"),
            "0");
  // Of the 10 properties, just the two of the removed task are gone.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task_property"), "8");
}

TEST_F(HandWrittenStoreTest, HandlesOutliveTheirManager) {
  std::unique_ptr<Task> task = Get("Brackenmoor_a");
  // A handle must keep what it needs of the store by itself, for both reading and removing, once
  // the manager is destroyed.
  mgr_.reset();
  EXPECT_TRUE(task->getProperty("data").isObject());
  EXPECT_EQ(task->remove(), 0);
}

// Stores that are absent or cannot be read: no tasks, nothing created; one
// log line for what is there but unreadable, none for what is not there.
struct BrokenStore {
  const char* name;
  // Receives a fresh root directory and prepares the broken state in it. A plain function pointer
  // is enough, since the lambdas in the table capture nothing.
  void (*make)(const std::string& root, const std::string& user);
  // Table entries that leave this out expect one line; those for a store that counts as absent set
  // it to 0.
  size_t log_lines = 1;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the caller goes on to change its mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The version is set after the schema, so the given number is the one that stays. The store also
// holds a valid task, which must remain hidden because of the version alone.
void MakeVersionedStore(const std::string& root, const std::string& user, int version) {
  ASSERT_TRUE(torq::test::WriteStoreBySql(root, user,
                                       std::string(torq::test::kSchemaSql) + "PRAGMA user_version = " +
                                           std::to_string(version) + "; INSERT INTO task VALUES ('Brackenmoor_x', 1, 0);"));
}

// Enough tasks that the identifier index spreads over the whole file.
void MakeTruncatedStore(const std::string& root, const std::string& user) {
  // Inserts 3000 tasks with ids from Brackenmoor_00000001 to Brackenmoor_00003000, each with one
  // property.
  ASSERT_TRUE(torq::test::WriteStoreBySql(
      root, user,
      std::string(torq::test::kSchemaSql) +
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000)"
          " INSERT INTO task SELECT printf('Brackenmoor_%08d', x), x, 0 FROM n;"
          "INSERT INTO task_property SELECT id, 'data', '{\"api\":\"TORQ.Brackenmoor.Copy\",\"method\":\"run\",\"version\":1}'"
          " FROM task;"));
  const std::string path = root + "/" + user + "/tasks.db";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Cutting the file in half keeps the SQLite header at its start, so the damage lies in missing
  // pages and not in an unrecognisable file.
  ASSERT_EQ(truncate(path.c_str(), st.st_size / 2), 0);
}

const BrokenStore kBrokenStores[] = {
    {"missing root", [](const std::string& root, const std::string&) { rmdir(root.c_str()); }, 0},
    {"missing user directory", [](const std::string&, const std::string&) {}, 0},
    {"missing file",
     [](const std::string& root, const std::string& user) { mkdir((root + "/" + user).c_str(), 0700); }, 0},
    {"version 2", [](const std::string& root, const std::string& user) { MakeVersionedStore(root, user, 2); }},
    {"version 0", [](const std::string& root, const std::string& user) { MakeVersionedStore(root, user, 0); }},
    {"no tables",
     [](const std::string& root, const std::string& user) {
       // The version number is the accepted one, so the missing tables are what makes this store
       // unreadable.
       ASSERT_TRUE(torq::test::WriteStoreBySql(root, user, "PRAGMA user_version = 1; CREATE TABLE other (x);"));
     }},
    {"garbage file",
     [](const std::string& root, const std::string& user) {
       mkdir((root + "/" + user).c_str(), 0700);
       WriteBytes(root + "/" + user + "/tasks.db", std::string(8192, 'G'));
       chmod((root + "/" + user + "/tasks.db").c_str(), 0600);
     }},
    {"empty file",
     [](const std::string& root, const std::string& user) {
       mkdir((root + "/" + user).c_str(), 0700);
       // A file of zero bytes is treated like a missing one and logs nothing, unlike the garbage
       // above.
       WriteBytes(root + "/" + user + "/tasks.db", "");
       chmod((root + "/" + user + "/tasks.db").c_str(), 0600);
     },
     0},
    {"truncated file", MakeTruncatedStore},
    {"file is a directory",
     [](const std::string& root, const std::string& user) {
       mkdir((root + "/" + user).c_str(), 0700);
       mkdir((root + "/" + user + "/tasks.db").c_str(), 0700);
     }},
};

TEST(BrokenStoreTest, ReadsAsNoTasksAndLogsWhatIsThereButUnreadable) {
  const std::string user = torq::test::CurrentUserName();
  for (const BrokenStore& broken : kBrokenStores) {
    SCOPED_TRACE(broken.name);
    ScopedTaskRoot root;
    broken.make(root.path(), user);
    // Both the listing and the log capture start after the store is prepared, so they reflect only
    // what the manager does.
    const std::vector<std::string> before = torq::test::ListTree(root.path());
    LogCapture log;
    {
      // Five lookups are made on one manager, yet at most one line may be logged, so a failure
      // must not be reported again at each call.
      TaskMgr mgr(user.c_str());
      EXPECT_EQ(mgr.getAllTaskId().size(), 0u);
      EXPECT_TRUE(mgr.getAllTaskId("Brackenmoor_").isArray());
      EXPECT_EQ(mgr.getAllTaskId("Brackenmoor_").size(), 0u);
      EXPECT_EQ(std::unique_ptr<Task>(mgr.getTask("Brackenmoor_x")), nullptr);
      // This row was written to the truncated store, and "Brackenmoor_x" to the two with a wrong
      // version. Neither may be returned, even where its bytes are still in the file.
      EXPECT_EQ(std::unique_ptr<Task>(mgr.getTask("Brackenmoor_00000001")), nullptr);
    }
    ASSERT_THAT(log.lines(), SizeIs(broken.log_lines));
    // A log line starts with the source file name and line number, as in "name.cc:12 text".
    for (const std::string& line : log.lines()) EXPECT_THAT(line, MatchesRegex("[a-z_]+\\.cc:[0-9]+ .+"));
    // Checked after the manager is gone, so files left behind on closing would show as well.
    EXPECT_EQ(torq::test::ListTree(root.path()), before);
  }
}

}  // namespace
}  // namespace KEL
