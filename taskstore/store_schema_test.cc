// Stores whose schema is not the producers' own are refused by readers and
// producers alike, and none of their SQL runs; every statement is bounded.
#include "taskstore/store_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "taskstore/kel_task.h"
#include "taskstore/sqlite_util.h"
#include "taskstore/task_writer.h"
#include "testsupport/files.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using torq::test::ScopedTaskRoot;

// One task with one property, so a store that is wrongly accepted has something to show.
constexpr char kTask[] =
    "INSERT INTO task VALUES ('Brackenmoor_1', 1700000000, 0);"
    "INSERT INTO task_property VALUES ('Brackenmoor_1', 'data', '{\"api\":\"a\",\"method\":\"m\",\"version\":1}');";

// The two proper tables, each on its own, for entries that alter just the other one.
constexpr char kTaskTable[] =
    "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 0);";
constexpr char kPropertyTable[] =
    "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;";

// A database that resembles a task store but differs in structure; the SQL builds it from nothing.
struct ForeignSchema {
  const char* name;
  std::string sql;  // the whole store, version included
};

// Entries that start from kSchemaSql add an object to the proper tables. The others write an
// altered or replaced table and set user_version to 1 themselves, so that the structure and not
// the version gets them refused. The trigger entry with the spill table has to stay first, because
// a later test picks it by index 0.
const ForeignSchema kForeignSchemas[] = {
    {"trigger",
     std::string(torq::test::kSchemaSql) + kTask +
         "CREATE TABLE spill (b BLOB);"
         "CREATE TRIGGER fill AFTER INSERT ON task BEGIN INSERT INTO spill VALUES (randomblob(1000000)); END;"},
    {"trigger alone",
     std::string(torq::test::kSchemaSql) + kTask +
         "CREATE TRIGGER fill AFTER INSERT ON task BEGIN DELETE FROM task_property; END;"},
    {"view over an endless recursion",
     std::string(kPropertyTable) +
         "CREATE TABLE task_rows (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL, finished INTEGER NOT NULL "
         "DEFAULT 0);"
         "CREATE VIEW task AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
         "SELECT 'Brackenmoor_' || i AS id, 0 AS created, 0 AS finished FROM n;"
         "PRAGMA user_version = 1;"},
    {"extra index", std::string(torq::test::kSchemaSql) + kTask + "CREATE INDEX by_created ON task(created);"},
    {"extra table", std::string(torq::test::kSchemaSql) + kTask + "CREATE TABLE notes (x);"},
    {"renamed column",
     "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0);" +
         std::string(kPropertyTable) + "PRAGMA user_version = 1;"},
    {"changed type",
     "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created TEXT NOT NULL, finished INTEGER NOT NULL DEFAULT 0);" +
         std::string(kPropertyTable) + "PRAGMA user_version = 1;"},
    {"no cascade",
     std::string(kTaskTable) +
         "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id), name TEXT NOT NULL,"
         " value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;PRAGMA user_version = 1;"},
    {"properties with a rowid",
     std::string(kTaskTable) +
         "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
         " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name));PRAGMA user_version = 1;"},
    {"identifiers compared without case",
     "CREATE TABLE task (id TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, created INTEGER NOT NULL,"
     " finished INTEGER NOT NULL DEFAULT 0);" +
         std::string(kPropertyTable) + "PRAGMA user_version = 1;"},
    {"other default",
     "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 1);" +
         std::string(kPropertyTable) + "PRAGMA user_version = 1;"},
};

// Opens each foreign store as a reader and then as a producer. Both must refuse it for its
// structure, and the file must come out byte for byte the same.
TEST(StoreSchemaTest, AStoreThatIsNotOursIsRefusedByReadersAndProducersAndNotWritten) {
  const std::string user = torq::test::CurrentUserName();
  for (const ForeignSchema& schema : kForeignSchemas) {
    SCOPED_TRACE(schema.name);
    ScopedTaskRoot root;
    ASSERT_TRUE(torq::test::WriteStoreBySql(root.path(), user, schema.sql));
    const std::string path = root.StorePath(user);
    // The whole file is kept for comparison, because a mere switch of the journal mode already
    // changes bytes in SQLite's file header.
    const std::string before = torq::test::ReadFile(path);
    {
      torq::test::LogCapture log;
      TaskMgr reader(user.c_str());
      EXPECT_EQ(reader.getAllTaskId().size(), 0u);
      // A fatal check, since the next two lines index the first entry and would read past the end
      // of an empty list.
      ASSERT_THAT(log.lines(), SizeIs(1));
      EXPECT_THAT(log.lines()[0], HasSubstr(path));
      EXPECT_THAT(log.lines()[0], HasSubstr("not a task store"));
    }
    std::unique_ptr<TaskWriter> writer;
    torq::Status s = TaskWriter::Open(user, &writer);
    EXPECT_EQ(s.code(), torq::Status::Code::kCorruption) << s.ToString();
    EXPECT_THAT(s.message(), HasSubstr("not a task store"));
    EXPECT_EQ(torq::test::ReadFile(path), before) << "the refused store was written";
    // Changes in WAL mode go to this side file first, so the main file alone could look untouched
    // after a write.
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0);
  }
}

// The same structure in another spelling: lower-case keywords, quoted and bracketed names, NOT
// NULL before PRIMARY KEY, the default before NOT NULL. A comparison of the SQL text would refuse
// this store.
TEST(StoreSchemaTest, TheSameTablesWrittenByAnotherToolAreOurs) {
  const std::string user = torq::test::CurrentUserName();
  ScopedTaskRoot root;
  ASSERT_TRUE(torq::test::WriteStoreBySql(
      root.path(), user,
      "create table \"task\"(\n  [id] text not null primary key, -- id\n  created integer not null,"
      "finished integer default 0 not null);\n"
      "CREATE TABLE task_property(task_id text not null references \"task\" (id) on delete cascade,"
      "name text not null,value text not null,primary key(task_id,name))without rowid;"
      "PRAGMA user_version=1;" + std::string(kTask)));
  torq::test::LogCapture log;
  // The one identifier is the row that kTask inserted, not one made by a writer.
  EXPECT_EQ(TaskMgr(user.c_str()).getAllTaskId().size(), 1u);
  std::unique_ptr<TaskWriter> writer;
  std::string id;
  ASSERT_TRUE(TaskWriter::Open(user, &writer).ok());
  // Creating and then removing a task runs the writer's prepared statements against tables it did
  // not make.
  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
  EXPECT_TRUE(writer->Remove(id).ok());
  EXPECT_THAT(log.lines(), SizeIs(0));
}

// A refusal names what it found; a newline in a table's name must not
// reach the log as a line of its own.
TEST(StoreSchemaTest, ARefusedTableNameIsLoggedAsOneEscapedLine) {
  const std::string user = torq::test::CurrentUserName();
  ScopedTaskRoot root;
  // The quoted name holds a real newline followed by text made to look like a separate log entry.
  ASSERT_TRUE(torq::test::WriteStoreBySql(root.path(), user,
                                       std::string(torq::test::kSchemaSql) +
                                           "CREATE TABLE \"x\nkel: forged line\" (a);"));
  torq::test::LogCapture log;
  EXPECT_THAT(TaskMgr(user.c_str()).getAllTaskId(), SizeIs(0));
  ASSERT_THAT(log.lines(), SizeIs(1));
  EXPECT_EQ(log.lines()[0].find('\n'), std::string::npos) << log.lines()[0];
  // The newline is expected as four visible characters, a backslash, x, 0 and A; the doubled
  // backslash is C++ spelling for one.
  EXPECT_THAT(log.lines()[0], HasSubstr("x\\x0Akel: forged line"));
}

// The trigger would add a row of 1000000 random bytes to spill for each task inserted. The store's
// own task goes in before the trigger exists, so spill starts empty and a count of 0 at the end
// means that neither open set the trigger off.
TEST(StoreSchemaTest, ATriggersTableStaysEmptyWhateverIsWritten) {
  const std::string user = torq::test::CurrentUserName();
  ScopedTaskRoot root;
  ASSERT_TRUE(torq::test::WriteStoreBySql(root.path(), user, kForeignSchemas[0].sql));
  std::unique_ptr<TaskWriter> writer;
  EXPECT_FALSE(TaskWriter::Open(user, &writer).ok());
  {
    TaskMgr reader(user.c_str());
    reader.getAllTaskId();
  }
  EXPECT_EQ(torq::test::QuerySql(root.StorePath(user), "SELECT count(*) FROM spill"), "0");
}

// The recursion has no last row, so the count cannot finish by itself and only the 100 millisecond
// limit of the connection ends it.
TEST(StatementDeadlineTest, AStatementThatRunsOnIsInterrupted) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr), SQLITE_OK);
  SqliteDb db(handle);
  ASSERT_TRUE(ConfigureConnection(db.get(), std::chrono::milliseconds(100)).ok());
  int64_t count = 0;
  torq::Status s =
      PragmaInt(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
                &count);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("interrupt"));
  // Each statement has its own time: the next one runs in full.
  EXPECT_TRUE(PragmaInt(db.get(), "SELECT 7", &count).ok());
  // The counter started at 0, so the 7 comes from this second statement. A deadline kept per
  // connection would have been over already.
  EXPECT_EQ(count, 7);
}

// Uses a file on disk where the neighbouring tests use memory, because mapping concerns files.
// With cell_size_check SQLite examines b-tree pages as they are read, so damage is found early.
// Without mapping, a file cut short by another process leads to a read error instead of a bus
// error signal.
TEST(StatementDeadlineTest, ConnectionsCheckCellsAndMapNothing) {
  torq::test::TempDir dir;
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() + "/x.db").c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_OK);
  SqliteDb db(handle);
  ASSERT_TRUE(ConfigureConnection(db.get()).ok());
  // Neither setting reads as -1, so the values below are known to come from the database.
  int64_t value = -1;
  ASSERT_TRUE(PragmaInt(db.get(), "PRAGMA cell_size_check", &value).ok());
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(PragmaInt(db.get(), "PRAGMA mmap_size", &value).ok());
  EXPECT_EQ(value, 0);
}

// The connection may still create triggers and views; what it must not do is fire the one or read
// the other. The objects are added by hand after the proper schema, so the connection's settings
// are tested without the schema check.
TEST(StatementDeadlineTest, ConnectionsRunWithoutTheSchemasOwnSql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr), SQLITE_OK);
  SqliteDb db(handle);
  ASSERT_TRUE(ConfigureConnection(db.get()).ok());
  ASSERT_TRUE(CreateStoreSchema(db.get()).ok());
  ASSERT_TRUE(Exec(db.get(), "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON task BEGIN INSERT INTO log "
                             "VALUES (1); END; CREATE VIEW v AS SELECT 1")
                  .ok());
  ASSERT_TRUE(Exec(db.get(), std::string(kTask).c_str()).ok());
  int64_t count = -1;
  ASSERT_TRUE(PragmaInt(db.get(), "SELECT count(*) FROM log", &count).ok());
  // kTask inserts one row into task, so a trigger that fired would have left a count of 1.
  EXPECT_EQ(count, 0);
  // Reading the view must fail as a statement, not return the constant 1.
  EXPECT_FALSE(PragmaInt(db.get(), "SELECT * FROM v", &count).ok());
  // The cascade of the foreign key still holds.
  ASSERT_TRUE(Exec(db.get(), "DELETE FROM task").ok());
  // kTask wrote one property, so 0 here is the work of the cascade. SQLite leaves foreign keys off
  // by default, so this also shows that ConfigureConnection turns them on and that switching
  // triggers off does not stop their actions.
  ASSERT_TRUE(PragmaInt(db.get(), "SELECT count(*) FROM task_property", &count).ok());
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace KEL
