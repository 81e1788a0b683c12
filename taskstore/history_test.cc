// The history of disposed tasks: what it keeps, its bounds, and the files it
// refuses to trust.
#include "taskstore/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using torq::test::ScopedTaskRoot;

constexpr int64_t kDay = 24 * 60 * 60;
// A fixed time, so that no result depends on the clock of the machine.
constexpr int64_t kSomeTime = 1800000000;

FinishedTaskRecord Record(const std::string& id, int64_t ended, double progress = 100) {
  FinishedTaskRecord record;
  record.task_id = id;
  record.created = ended - 60;
  record.ended = ended;
  record.progress = progress;
  record.data = torq::test::SampleRecord(1, 8);
  return record;
}

// Runs SQL on the file, creating it; false on any error.
bool ExecSql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  // SQLite usually hands out a handle even when opening fails, and that one has to be closed too.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  // The file is created with a mode that depends on the umask; it is narrowed here so that a
  // refusal in a test comes from the contents and not from the permissions.
  return rc == SQLITE_OK && sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         chmod(path.c_str(), 0600) == 0;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(user_.empty()); }

  std::unique_ptr<History> OpenOrCreate() {
    std::unique_ptr<History> history;
    const torq::Status s = History::OpenOrCreate(user_, &history);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return history;
  }

  std::vector<std::string> KeptIds() {
    // Reads through a second connection, so the tests see what was committed to the file and not
    // merely what the writer's connection holds.
    std::unique_ptr<History> history = OpenOrCreate();
    std::vector<FinishedTaskRecord> records;
    // A marker instead of an empty list, so that a failed read cannot pass for an empty history.
    if (!history || !history->Read(0, 0, &records).ok()) return {"<unreadable>"};
    std::vector<std::string> ids;
    for (const FinishedTaskRecord& record : records) ids.push_back(record.task_id);
    return ids;
  }

  std::string HistoryPath() const { return root_.path() + "/" + user_ + "/" + kHistoryFileName; }

  ScopedTaskRoot root_;
  std::string user_ = torq::test::CurrentUserName();
};

TEST_F(HistoryTest, KeepsTheFinalRecordsNewestFirstAndKeepingAgainReplaces) {
  std::unique_ptr<History> history = OpenOrCreate();
  ASSERT_TRUE(history);
  FinishedTaskRecord first = Record("Brackenmoor_a", kSomeTime, 40);
  // Sets the first record apart from the plain sample. The later comparison with the sample fails
  // if any of the old data survives the replacement.
  first.data["errors"][0]["code"] = 402;
  ASSERT_TRUE(history->Keep({first}).ok());
  ASSERT_TRUE(history->Keep({Record("Brackenmoor_b", kSomeTime + 1)}).ok());
  ASSERT_TRUE(history->Keep({Record("Brackenmoor_a", kSomeTime + 2, 100)}).ok());

  std::vector<FinishedTaskRecord> records;
  ASSERT_TRUE(history->Read(0, 0, &records).ok());
  ASSERT_EQ(2u, records.size());
  // This task was kept first and then again after the other one, and the second keeping puts it in
  // front.
  EXPECT_EQ("Brackenmoor_a", records[0].task_id);
  EXPECT_EQ(kSomeTime + 2, records[0].ended);
  EXPECT_EQ(kSomeTime + 2 - 60, records[0].created);
  EXPECT_EQ(Json::Value(100.0), records[0].progress);
  EXPECT_EQ(torq::test::SampleRecord(1, 8), records[0].data);
  EXPECT_EQ("Brackenmoor_b", records[1].task_id);

  // Skips the newest task and reads one. The same vector is passed again and must hold just that
  // row, as Read clears it first.
  ASSERT_TRUE(history->Read(1, 1, &records).ok());
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("Brackenmoor_b", records[0].task_id);
  uint64_t total = 0;
  ASSERT_TRUE(history->Count(&total).ok());
  EXPECT_EQ(2u, total);
}

TEST_F(HistoryTest, AbsentRecordsAreKeptAsNull) {
  FinishedTaskRecord record = Record("Brackenmoor_bare", kSomeTime);
  record.progress = Json::Value();
  record.data = Json::Value();
  // This history is a temporary that closes at the end of the statement; the one below opens the
  // file anew, so the null values have gone through their stored JSON text.
  ASSERT_TRUE(OpenOrCreate()->Keep({record}).ok());
  std::vector<FinishedTaskRecord> records;
  ASSERT_TRUE(OpenOrCreate()->Read(0, 0, &records).ok());
  ASSERT_EQ(1u, records.size());
  EXPECT_TRUE(records[0].progress.isNull());
  EXPECT_TRUE(records[0].data.isNull());
}

TEST_F(HistoryTest, HoldsTheLastThousandTasks) {
  std::unique_ptr<History> history = OpenOrCreate();
  ASSERT_TRUE(history);
  // Tasks 0 to 599 are kept one at a time and 600 to 1000 in one batch, 1001 in all, so exactly
  // one is surplus. They share one end time, so the age bound plays no part.
  constexpr uint64_t kOneByOne = 600;
  for (uint64_t i = 0; i < kOneByOne; ++i) {
    ASSERT_TRUE(history->Keep({Record("Brackenmoor_" + std::to_string(i), kSomeTime)}).ok());
  }
  std::vector<FinishedTaskRecord> batch;
  for (uint64_t i = kOneByOne; i <= kHistoryMaxTasks; ++i) {
    batch.push_back(Record("Brackenmoor_" + std::to_string(i), kSomeTime));
  }
  ASSERT_TRUE(history->Keep(batch).ok());
  uint64_t total = 0;
  ASSERT_TRUE(history->Count(&total).ok());
  EXPECT_EQ(kHistoryMaxTasks, total);
  const std::vector<std::string> ids = KeptIds();
  EXPECT_EQ("Brackenmoor_1000", ids.front());
  EXPECT_EQ("Brackenmoor_1", ids.back()) << "the oldest one goes";
}

TEST_F(HistoryTest, HoldsNoTaskThatEndedMoreThanThirtyDaysBeforeTheNewest) {
  std::unique_ptr<History> history = OpenOrCreate();
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->Keep({Record("Brackenmoor_old", kSomeTime)}).ok());
  ASSERT_TRUE(history->Keep({Record("Brackenmoor_edge", kSomeTime + 1)}).ok());
  // Ends exactly 30 days after the edge task, which therefore stays, and 30 days and one second
  // after the old one, which goes.
  ASSERT_TRUE(history->Keep({Record("Brackenmoor_new", kSomeTime + 1 + 30 * kDay)}).ok());
  EXPECT_EQ((std::vector<std::string>{"Brackenmoor_new", "Brackenmoor_edge"}), KeptIds());
}

TEST_F(HistoryTest, DismissForgetsNamedTasksOrAll) {
  std::unique_ptr<History> history = OpenOrCreate();
  ASSERT_TRUE(history);
  for (const char* id : {"Brackenmoor_a", "Brackenmoor_b", "Brackenmoor_c"}) {
    ASSERT_TRUE(history->Keep({Record(id, kSomeTime)}).ok());
  }
  ASSERT_TRUE(history->Dismiss({"Brackenmoor_b"}).ok());
  // An id that is not kept is no error and leaves the others in place.
  ASSERT_TRUE(history->Dismiss({"Brackenmoor_none"}).ok());
  EXPECT_EQ((std::vector<std::string>{"Brackenmoor_c", "Brackenmoor_a"}), KeptIds());
  ASSERT_TRUE(history->DismissAll().ok());
  EXPECT_TRUE(KeptIds().empty());
}

TEST_F(HistoryTest, OpeningToReadCreatesNothing) {
  std::unique_ptr<History> history;
  EXPECT_EQ(torq::Status::Code::kNotFound, History::Open(user_, &history).code());
  EXPECT_TRUE(torq::test::ListTree(root_.path()).empty());

  // The user's directory and a task store now exist, but still no history: opening to read must
  // not add the file beside them.
  ASSERT_TRUE(torq::test::WriteStoreBySql(root_.path(), user_, torq::test::kSchemaSql));
  EXPECT_EQ(torq::Status::Code::kNotFound, History::Open(user_, &history).code());
  EXPECT_EQ((std::vector<std::string>{user_, user_ + "/tasks.db"}), torq::test::ListTree(root_.path()));
}

TEST_F(HistoryTest, TheFirstKeepingCreatesItPrivateToTheUser) {
  ASSERT_TRUE(OpenOrCreate()->Keep({Record("Brackenmoor_a", kSomeTime)}).ok());
  struct stat dir, file;
  ASSERT_EQ(0, stat((root_.path() + "/" + user_).c_str(), &dir));
  ASSERT_EQ(0, stat(HistoryPath().c_str(), &file));
  // The mask 07777 also covers the set-id and sticky bits, so an extra one of those would fail the
  // test.
  EXPECT_EQ(0700u, dir.st_mode & 07777);
  EXPECT_EQ(0600u, file.st_mode & 07777);
  EXPECT_EQ(geteuid(), file.st_uid);
  // WAL mode is recorded in the database file, so a separate connection can see it.
  EXPECT_EQ("wal", torq::test::QuerySql(HistoryPath(), "PRAGMA journal_mode"));
}

TEST_F(HistoryTest, AHistoryWrittenByAnotherToolWithTheSameTablesIsAccepted) {
  ASSERT_EQ(0, mkdir((root_.path() + "/" + user_).c_str(), 0700));
  // Lower case, other spacing and no comments: the shape has to match, not the text of the schema.
  ASSERT_TRUE(ExecSql(HistoryPath(), "create table history(seq integer primary key, task_id text not null unique,"
                      " created integer not null, ended integer not null, progress text not null,"
                      " data text not null); create index history_by_end on history(ended);"
                      " pragma user_version=1;"));
  std::unique_ptr<History> history;
  const torq::Status s = History::Open(user_, &history);
  EXPECT_TRUE(s.ok()) << s.ToString();
}

// One way to make a good history unacceptable. The function gets the path of an existing history
// file and reports its own failures through fatal assertions.
struct Spoiling {
  const char* name;
  bool needs_root;
  void (*spoil)(const std::string& path);
};

const char kForeignSql[] =
    "CREATE TABLE history (seq INTEGER PRIMARY KEY, task_id TEXT NOT NULL UNIQUE, created INTEGER NOT NULL,"
    " ended INTEGER NOT NULL, progress TEXT NOT NULL, data TEXT NOT NULL);"
    "CREATE INDEX history_by_end ON history (ended);";

void RunSql(const std::string& path, const std::string& sql) {
  // Starts from a new file, as the CREATE statements would fail on the existing tables.
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_TRUE(ExecSql(path, sql));
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
}

const Spoiling kSpoilings[] = {
    {"a symbolic link", false,
     [](const std::string& path) {
       // The contents stay those of a valid history; only the path has become a link, so the
       // refusal must come from the check of the file itself.
       ASSERT_EQ(0, std::rename(path.c_str(), (path + ".real").c_str()));
       ASSERT_EQ(0, symlink((path + ".real").c_str(), path.c_str()));
     }},
    {"writable by group", false, [](const std::string& path) { ASSERT_EQ(0, chmod(path.c_str(), 0620)); }},
    {"owned by another user", true, [](const std::string& path) { ASSERT_EQ(0, chown(path.c_str(), 4242, 4242)); }},
    {"another version", false,
     [](const std::string& path) { RunSql(path, std::string(kForeignSql) + "PRAGMA user_version = 2;"); }},
    {"a trigger", false,
     [](const std::string& path) {
       // Table, index and version are all as expected here. If such a file were accepted, each
       // insertion would empty the history.
       RunSql(path, std::string(kForeignSql) +
                        "CREATE TRIGGER t AFTER INSERT ON history BEGIN DELETE FROM history; END;"
                        "PRAGMA user_version = 1;");
     }},
    {"an index on another column", false,
     [](const std::string& path) {
       // The index has the right name but covers created instead of ended, so a check of names
       // alone would miss it.
       RunSql(path,
              "CREATE TABLE history (seq INTEGER PRIMARY KEY, task_id TEXT NOT NULL UNIQUE, created INTEGER NOT NULL,"
              " ended INTEGER NOT NULL, progress TEXT NOT NULL, data TEXT NOT NULL);"
              " CREATE INDEX history_by_end ON history (created); PRAGMA user_version = 1;");
     }},
    {"another table", false,
     [](const std::string& path) {
       RunSql(path, std::string(kForeignSql) + "CREATE TABLE extra (x); PRAGMA user_version = 1;");
     }},
    {"a changed column", false,
     [](const std::string& path) {
       // Here task_id lacks UNIQUE. Without that constraint INSERT OR REPLACE finds no conflict,
       // and keeping a task again would add a second row.
       RunSql(path,
              "CREATE TABLE history (seq INTEGER PRIMARY KEY, task_id TEXT NOT NULL, created INTEGER NOT NULL,"
              " ended INTEGER NOT NULL, progress TEXT NOT NULL, data TEXT NOT NULL);"
              " CREATE INDEX history_by_end ON history (ended); PRAGMA user_version = 1;");
     }},
    {"the task tables", false, [](const std::string& path) { RunSql(path, torq::test::kSchemaSql); }},
};

class SpoiledHistoryTest : public HistoryTest, public ::testing::WithParamInterface<Spoiling> {};

TEST_P(SpoiledHistoryTest, IsNeitherReadNorWritten) {
  // Giving a file to another user takes root, so without it this case is skipped instead of
  // failing.
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
  // First makes a valid history, so that the spoiling that follows is what the refusal is due to.
  ASSERT_TRUE(OpenOrCreate()->Keep({Record("Brackenmoor_a", kSomeTime)}).ok());
  GetParam().spoil(HistoryPath());
  // A fatal assertion inside the spoiling function leaves only that function. Without this line
  // the checks would go on with a file that was not spoiled as meant.
  if (HasFatalFailure()) return;
  std::unique_ptr<History> history;
  EXPECT_FALSE(History::Open(user_, &history).ok());
  // Opening with creation must refuse as well: an unsuitable file is neither replaced nor given
  // new tables.
  EXPECT_FALSE(History::OpenOrCreate(user_, &history).ok());
  EXPECT_FALSE(torq::test::KeepFinalRecords(user_, {Record("Brackenmoor_b", kSomeTime)}).ok());
  // A failed open leaves the pointer empty, so no half-opened history gets out.
  EXPECT_FALSE(history);
}

INSTANTIATE_TEST_SUITE_P(Spoiled, SpoiledHistoryTest, ::testing::ValuesIn(kSpoilings),
                         [](const ::testing::TestParamInfo<Spoiling>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // GoogleTest does not accept spaces in the names of parameterized
                             // tests, so only letters and digits are taken over: "a symbolic link"
                             // becomes "asymboliclink". Two cases that differ only in other
                             // characters would collide.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace KEL
