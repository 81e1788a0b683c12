// A reader's calls share snapshots and commit their removals together, yet
// see every producer write finished before them, never hold a producer up,
// and lose nothing when the reader dies before its commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using torq::test::QuerySql;
using torq::test::WaitForChild;

// Everything the store holds, as one text.
constexpr char kStoreDump[] =
    "SELECT count(*) || ':' || group_concat(line, '|') FROM (SELECT t.id || ',' || t.created || ',' || t.finished"
    " || ',' || p.name || '=' || p.value AS line FROM task t JOIN task_property p ON p.task_id = t.id"
    " ORDER BY t.id, p.name)";

Json::Value Data(int seq) {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "start";
  data["version"] = 1;
  data["seq"] = seq;
  return data;
}

class SharedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
  }

  // `tasks` tasks "Brackenmoor_0000000"... created in that order, every
  // `finished_every`-th finished, with "data" and "progress", in a WAL store.
  void MakeStore(int tasks, int finished_every) {
    const std::string n = std::to_string(tasks), every = std::to_string(finished_every);
    ASSERT_TRUE(torq::test::WriteStoreBySql(
        root_.path(), user_,
        std::string("PRAGMA journal_mode = WAL;") + torq::test::kSchemaSql +
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + n +
            ") INSERT INTO task SELECT printf('Brackenmoor_%07d', i), 1700000000 + i, i % " + every +
            " = 0 FROM n;"
            "INSERT INTO task_property SELECT id, 'data', '{\"api\":\"TORQ.Brackenmoor.CopyMove\","
            "\"method\":\"start\",\"version\":1,\"seq\":0}' FROM task;"
            "INSERT INTO task_property SELECT id, 'progress', '0' FROM task; COMMIT;"));
  }
  std::string Db() const { return root_.StorePath(user_); }
  static std::string Id(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "Brackenmoor_%07d", i);
    return id;
  }
  std::unique_ptr<TaskWriter> Writer() {
    std::unique_ptr<TaskWriter> writer;
    EXPECT_TRUE(TaskWriter::Open(user_, &writer).ok());
    return writer;
  }

  torq::test::ScopedTaskRoot root_;
  std::string user_;
};

// The listing's calls in its order, with a producer's commit between each
// two: every read sees the commits made before it, at once.
TEST_F(SharedReadsTest, EveryReadSeesTheCommitsBeforeIt) {
  MakeStore(4, 1000);
  std::unique_ptr<TaskWriter> writer = Writer();
  ASSERT_NE(writer, nullptr);
  TaskMgr mgr(user_.c_str());
  const Json::Value ids = mgr.getAllTaskId();
  ASSERT_EQ(ids.size(), 4u);

  ASSERT_TRUE(writer->Finish(Id(1)).ok());
  ASSERT_TRUE(writer->Remove(Id(2)).ok());
  std::unique_ptr<Task> first(mgr.getTask(Id(1).c_str()));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isFinished()) << "finished after the identifiers were listed";
  EXPECT_EQ(mgr.getTask(Id(2).c_str()), nullptr) << "removed after the identifiers were listed";

  ASSERT_TRUE(writer->SetProperty(Id(1), "data", Data(1)).ok());
  EXPECT_EQ(first->getProperty("data")["seq"], 1) << "changed after the handle was fetched";
  std::unique_ptr<Task> last(mgr.getTask(Id(3).c_str()));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->getProperty("data")["seq"], 0);

  // The page stage, right after the selection.
  ASSERT_TRUE(writer->SetProperty(Id(1), "data", Data(2)).ok());
  ASSERT_TRUE(writer->SetProgress(Id(1), 50).ok());
  EXPECT_EQ(first->getProperty("data")["seq"], 2) << "changed between the selection and the page";
  EXPECT_DOUBLE_EQ(first->getDoubleProperty("progress", -1), 50);
  EXPECT_EQ(last->getProperty("data")["seq"], 0);
  std::string created;
  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", Data(3), &created).ok());
  EXPECT_EQ(mgr.getAllTaskId().size(), 4u);
}

// Fetches in any order, of tasks that exist or not, near or far apart,
// answer as single reads would.
TEST_F(SharedReadsTest, FetchesInAnyOrderFindWhatIsThere) {
  MakeStore(40, 1000);
  ASSERT_TRUE(torq::test::WriteStoreBySql(root_.path(), user_,
                                       "DELETE FROM task WHERE id IN ('Brackenmoor_0000005', 'Brackenmoor_0000020');"
                                       "DELETE FROM task_property WHERE task_id = 'Brackenmoor_0000006';"
                                       // Bytes past 0x7f order after '~', as SQLite compares them.
                                       "INSERT INTO task VALUES ('Brackenmoor_~', 1700000100, 0),"
                                       " ('Brackenmoor_\xc3\xa9', 1700000101, 0);"));
  TaskMgr mgr(user_.c_str());
  const struct {
    std::string id;
    bool exists;
  } fetches[] = {{Id(0), true},  {Id(1), true},  {Id(5), false},  {Id(6), true},   {Id(7), true},
                 {Id(30), true}, {Id(3), true},  {Id(20), false}, {"Brackenmoor_", false},
                 {Id(39), true}, {Id(39), true}, {"Brackenmoor_\xc3\xa9", true}, {"Brackenmoor_9", false},
                 {Id(2), true},  {Id(4), true}};
  for (const auto& fetch : fetches) {
    SCOPED_TRACE(fetch.id);
    std::unique_ptr<Task> task(mgr.getTask(fetch.id.c_str()));
    ASSERT_EQ(task != nullptr, fetch.exists);
    if (!task) continue;
    const bool numbered = std::isdigit(static_cast<unsigned char>(fetch.id[12]));
    EXPECT_EQ(task->getCreateTime(), numbered ? 1700000000 + std::stoi(fetch.id.substr(12)) : 1700000101);
    const Json::Value data = task->getProperty("data");
    EXPECT_EQ(data.isNull(), fetch.id == Id(6) || !numbered) << "the data of another task";
  }
}

// A producer with a short busy timeout writes all through a listing of a
// large store and the commit of its many removals.
TEST_F(SharedReadsTest, ProducerIsNeverHeldUpByAListing) {
  constexpr int kTasks = 100000;
  MakeStore(kTasks, 1);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t producer = fork();
  ASSERT_GE(producer, 0);
  if (producer == 0) {
    close(stop[1]);
    if (fcntl(stop[0], F_SETFL, O_NONBLOCK) != 0) _exit(9);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(10);
    sqlite3_busy_timeout(db, 1000);  // far past a chunk, below one transaction for all
    int writes = 0;
    char byte;
    while (read(stop[0], &byte, 1) != 0 || writes == 0) {  // EOF: the listing is done
      const std::string sql = "UPDATE task_property SET value = '" + std::to_string(writes % 100) +
                              "' WHERE task_id = 'Brackenmoor_0000001' AND name = 'progress'";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(11);
      ++writes;
      usleep(1000);  // a busy worker's progress
    }
    sqlite3_close(db);
    _exit(0);
  }
  close(stop[0]);
  {
    TaskMgr mgr(user_.c_str());
    std::vector<std::unique_ptr<Task>> selection;
    for (const Json::Value& id : mgr.getAllTaskId()) {
      selection.emplace_back(mgr.getTask(id.asCString()));
      if (selection.back()) selection.back()->getProperty("data");
    }
    for (const std::unique_ptr<Task>& task : selection) {
      if (!task || !task->getProperty("data").isObject()) continue;
      task->getDoubleProperty("progress", 0);
      if (task->isFinished()) task->remove();
    }
  }
  close(stop[1]);
  EXPECT_EQ(WaitForChild(producer), 0) << "a producer write failed within its busy timeout";
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task"), "0");
}

TEST_F(SharedReadsTest, RemovalsCommitTogetherWhenTheManagerGoes) {
  constexpr int kTasks = 700;  // more than two chunks
  MakeStore(kTasks, 1);
  std::unique_ptr<TaskWriter> writer = Writer();
  ASSERT_NE(writer, nullptr);
  auto mgr = std::make_unique<TaskMgr>(user_.c_str());
  std::unique_ptr<Task> gone(mgr->getTask(Id(0).c_str()));
  ASSERT_TRUE(writer->Remove(Id(0)).ok());
  EXPECT_EQ(gone->remove(), -1) << "a producer removed it first";
  for (int i = 1; i < kTasks; ++i) {
    std::unique_ptr<Task> task(mgr->getTask(Id(i).c_str()));
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->remove(), 0);
    EXPECT_EQ(task->remove(), -1) << "queued already";
    EXPECT_TRUE(task->getProperty("data").isNull());
  }
  EXPECT_EQ(mgr->getAllTaskId().size(), 0u);
  EXPECT_EQ(mgr->getTask(Id(1).c_str()), nullptr);
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task"), std::to_string(kTasks - 1)) << "other readers see them";
  mgr.reset();
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task"), "0");
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task_property"), "0");
}

// The step that keeps a task elsewhere sees the task and shares its
// removal's transaction: a failed step keeps the task.
TEST_F(SharedReadsTest, RemovalStepRunsInTheRemovalsTransaction) {
  MakeStore(3, 1);
  std::vector<std::string> stepped;
  {
    TaskMgr mgr(user_.c_str());
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<Task> task(mgr.getTask(Id(i).c_str()));
      ASSERT_EQ(task->remove([&](sqlite3* db, const std::string& id) {
        stepped.push_back(id);
        EXPECT_FALSE(sqlite3_get_autocommit(db)) << "outside a transaction";
        return id == Id(1) ? torq::Status::IOError("cannot keep it") : torq::Status::OK();
      }),
                0);
    }
    EXPECT_TRUE(stepped.empty()) << "before the commit";
  }
  EXPECT_THAT(stepped, ::testing::ElementsAre(Id(0), Id(1), Id(2)));
  EXPECT_EQ(QuerySql(Db(), "SELECT group_concat(id) FROM task"), Id(1));
}

// A reader killed after queuing its removals, or in the middle of their
// commit, leaves every task as it was.
TEST_F(SharedReadsTest, ReaderKilledBeforeItsCommitLeavesEveryTask) {
  constexpr int kTasks = 300;
  MakeStore(kTasks, 2);
  const std::string before = QuerySql(Db(), kStoreDump);
  const struct {
    const char* when;
    int killed_at_step;  // -1: after queuing, before the commit
  } cases[] = {{"after the disposal", -1}, {"inside the commit", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const int code = torq::test::RunInChild([&] {
      TaskMgr mgr(user_.c_str());
      int steps = 0;
      auto step = [&](sqlite3*, const std::string&) {
        if (++steps == c.killed_at_step) raise(SIGKILL);
        return torq::Status::OK();
      };
      for (const Json::Value& id : mgr.getAllTaskId()) {
        std::unique_ptr<Task> task(mgr.getTask(id.asCString()));
        if (task && task->isFinished() && task->remove(step) != 0) return 10;
      }
      raise(SIGKILL);
      return 11;
    });
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(QuerySql(Db(), kStoreDump), before);
    EXPECT_EQ(QuerySql(Db(), "PRAGMA integrity_check"), "ok");
  }
}

// A disposal keeps each task in the history once, in the batch before the
// chunk that removes it: a kill inside a chunk's removal leaves its tasks in
// the store and already in the history, and loses none.
TEST_F(SharedReadsTest, DisposalKeepsEachTaskOnceBeforeItsRemovalCommits) {
  constexpr int kTasks = 700;  // 350 finished: more than one chunk
  MakeStore(kTasks, 2);
  const std::string history = root_.path() + "/" + user_ + "/history.db";
  auto dispose = [&](int kill_at_step) {
    TaskMgr mgr(user_.c_str());
    int steps = 0;
    auto step = [&](sqlite3*, const std::string&) {
      if (++steps == kill_at_step) raise(SIGKILL);
      return torq::Status::OK();
    };
    for (const Json::Value& id : mgr.getAllTaskId()) {
      std::unique_ptr<Task> task(mgr.getTask(id.asCString()));
      if (task && task->isFinished() && task->removeKeepingFinalRecords(step) != 0) return 10;
    }
    return 0;
  };
  ASSERT_EQ(torq::test::RunInChild([&] { return dispose(300); }), 128 + SIGKILL);
  EXPECT_EQ(QuerySql(Db(), "PRAGMA integrity_check"), "ok");
  const int left = std::stoi(QuerySql(Db(), "SELECT count(*) FROM task WHERE finished = 1"));
  EXPECT_GT(left, 0) << "the killed chunk did not commit";
  EXPECT_LT(left, kTasks / 2) << "the chunks before it did";
  const std::string kept_ids = QuerySql(history, "SELECT group_concat(task_id, ' ') FROM history");
  const std::string left_ids = QuerySql(Db(), "SELECT group_concat(id, ' ') FROM task WHERE finished = 1");
  // The 300th finished task was being removed when the kill came.
  EXPECT_NE(kept_ids.find(Id(2 * 299)), std::string::npos) << "its history is written before its chunk";
  EXPECT_NE(left_ids.find(Id(2 * 299)), std::string::npos) << "its removal was not committed";
  for (int i = 0; i < kTasks; i += 2) {
    EXPECT_TRUE(kept_ids.find(Id(i)) != std::string::npos || left_ids.find(Id(i)) != std::string::npos)
        << Id(i) << " is lost";
  }
  const std::string kept = QuerySql(history, "SELECT count(*) FROM history");
  // Each keeping takes the next sequence number: none was kept twice.
  EXPECT_EQ(QuerySql(history, "SELECT max(seq) FROM history"), kept);

  // The next disposal keeps the tasks left again, once each, and removes them.
  ASSERT_EQ(dispose(-1), 0);
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task WHERE finished = 1"), "0");
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM task"), std::to_string(kTasks / 2));
  EXPECT_EQ(QuerySql(history, "SELECT count(*) FROM history"), std::to_string(kTasks / 2));
  EXPECT_EQ(QuerySql(history, "SELECT max(seq) FROM history"), std::to_string(std::stoi(kept) + left));
}

}  // namespace
}  // namespace KEL
