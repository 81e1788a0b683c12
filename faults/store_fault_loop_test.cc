// Every SQLite call of each store operation fails once, in turn: each read,
// write, sync, truncate, lock and shm call (I/O error, and disk full for
// writes), and each allocation. After every run the store and the history
// pass the integrity check, no task or kept entry is lost or doubled, the
// reply is an error or the one a clean run gives, nothing leaks, and the
// next request works.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "background/background_handler.h"
#include "faults/fault_loop.h"
#include "faults/sqlite_faults.h"
#include "host/api_request.h"
#include "taskcontrol/task_control_handler.h"
#include "taskstore/history.h"
#include "taskstore/json_text.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace torq {
namespace faults {
namespace {

// What one task is in a store, as text.
struct StoredTask {
  int64_t created = 0;
  bool finished = false;
  // The stored JSON text, compared byte for byte; "(null)" when the task has no such property, as
  // for progress.
  std::string data;
  std::string progress;
  bool operator==(const StoredTask& o) const {
    return created == o.created && finished == o.finished && data == o.data && progress == o.progress;
  }
};

struct KeptEntry {
  int64_t created = 0;
  std::string data;
  std::string progress;
};

// Runs `sql` on a database and calls `row` for each row; false on error.
bool Query(const std::string& path, const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  // Both calls accept null, so they run after a failed open or prepare too; a handle from a failed
  // open still has to be closed.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Rows may already have reached `row` when a later step fails, so a caller must not rely on them
  // when this is false.
  return ok && rc == SQLITE_DONE;
}

std::string Text(sqlite3_stmt* stmt, int column) {
  // The pointer belongs to the statement and goes stale with the next step, so callers get a copy.
  // NULL becomes "(null)", which keeps it apart from an empty string.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "(null)";
}

std::string IntegrityOf(const std::string& path) {
  std::string result;
  // A store or history that was not created yet counts as whole.
  if (access(path.c_str(), F_OK) != 0) return "ok";
  if (!Query(path, "PRAGMA integrity_check", [&](sqlite3_stmt* s) { result += Text(s, 0); })) return "unreadable";
  std::string keys;
  Query(path, "PRAGMA foreign_key_check", [&](sqlite3_stmt* s) { keys += Text(s, 0); });
  return keys.empty() ? result : result + ", foreign keys: " + keys;
}

// The left joins keep a task whose data or progress is missing, with "(null)" in its place. A
// failed query is accepted, since a store without tables is one possible outcome of a fault.
std::map<std::string, StoredTask> TasksIn(const std::string& path) {
  // A store a producer made but could not give its tables holds none.
  std::map<std::string, StoredTask> tasks;
  (void)(Query(path,
                    "SELECT t.id, t.created, t.finished, d.value, p.value FROM task AS t"
                    " LEFT JOIN task_property AS d ON d.task_id = t.id AND d.name = 'data'"
                    " LEFT JOIN task_property AS p ON p.task_id = t.id AND p.name = 'progress'",
                    [&](sqlite3_stmt* s) {
                      tasks[Text(s, 0)] = {sqlite3_column_int64(s, 1), sqlite3_column_int(s, 2) != 0, Text(s, 3),
                                           Text(s, 4)};
                    }));
  return tasks;
}

std::map<std::string, KeptEntry> HistoryIn(const std::string& path) {
  std::map<std::string, KeptEntry> kept;
  if (access(path.c_str(), F_OK) != 0) return kept;
  EXPECT_TRUE(Query(path, "SELECT task_id, created, data, progress FROM history", [&](sqlite3_stmt* s) {
    // Checked before the assignment below, which would silently replace the first of two rows with
    // the same id.
    EXPECT_EQ(0u, kept.count(Text(s, 0))) << "kept twice: " << Text(s, 0);
    kept[Text(s, 0)] = {sqlite3_column_int64(s, 1), Text(s, 2), Text(s, 3)};
  }));
  return kept;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds one store and history per test in SetUp, then keeps their files as bytes and their
// contents as maps. In each loop the first lambda calls Restore, the second runs the operation and
// the third compares what is left with the maps, so each run starts from the same files.
class StoreFaultLoopTest : public ::testing::TestWithParam<SqliteFault> {
 protected:
  void SetUp() override {
    // Shuts SQLite down, so it has to precede the first connection of the test.
    InstallSqliteFaults();
    dir_ = root_.path() + "/" + user_;
    std::unique_ptr<KEL::TaskWriter> writer;
    ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer).ok());
    // These get progress 0, 10, 20 and 30 and are the ones a listing may dispose of.
    for (int i = 0; i < 4; ++i) finished_.push_back(Create(writer.get(), i, true, 0));
    running_ = Create(writer.get(), 10, false, 0);  // no pid: never taken for gone
    // Unfinished, but its process is gone: clear_finished removes it, while a listing leaves it in
    // the store.
    orphan_ = Create(writer.get(), 11, false, torq::test::PidOfAnExitedChild());
    // Closes the connection so that the files are at rest when they are copied below.
    writer.reset();
    KEL::FinishedTaskRecord kept;
    for (const char* id : {"Brackenmoor_kept_a", "Brackenmoor_kept_b"}) {
      kept.task_id = id;
      // Recent: the history drops what ended 30 days before its newest.
      kept.ended = static_cast<int64_t>(time(nullptr)) - 100;
      kept.created = kept.ended - 100;
      kept.progress = 100;
      kept.data = torq::test::SampleRecord(99, 8);
      ASSERT_TRUE(torq::test::KeepFinalRecords(user_, {kept}).ok());
    }
    // The log is copied too, since committed rows may be in it and not yet in the database. The
    // -shm file is left out, as SQLite rebuilds it from the log.
    for (const char* name : {"tasks.db", "tasks.db-wal", "history.db", "history.db-wal"}) {
      const std::string path = dir_ + "/" + name;
      if (access(path.c_str(), F_OK) == 0) files_[name] = Slurp(path);
    }
    // Read after the copies were taken, so opening the databases cannot affect the saved bytes.
    tasks_ = TasksIn(TasksPath());
    history_ = HistoryIn(HistoryPath());
    ASSERT_EQ(6u, tasks_.size());
  }

  std::string Create(KEL::TaskWriter* writer, int seq, bool finished, pid_t pid) {
    Json::Value data = torq::test::SampleRecord(seq, 8);
    if (pid != 0) data["pid"] = pid;
    std::string id;
    EXPECT_TRUE(writer->CreateTask("Brackenmoor_", data, &id).ok());
    EXPECT_TRUE(writer->SetProgress(id, 10.0 * seq).ok());
    if (finished) {
      EXPECT_TRUE(writer->Finish(id).ok());
    }
    return id;
  }

  // The user's directory as it was after SetUp, in new files.
  void Restore() {
    DIR* dir = opendir(dir_.c_str());
    ASSERT_NE(nullptr, dir);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      // Takes in -wal, -shm and journal files left by the last run as well; SQLite could otherwise
      // apply them to the restored database.
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    // Unlinking, rather than overwriting, leaves a connection that is still open with its old file
    // and puts the saved bytes in a new one.
    for (const std::string& name : names) unlink((dir_ + "/" + name).c_str());
    for (const auto& [name, bytes] : files_) {
      std::ofstream out(dir_ + "/" + name, std::ios::binary);
      out << bytes;
      out.close();
      chmod((dir_ + "/" + name).c_str(), 0600);
    }
  }

  TORQ::APIResponse List(uint64_t limit) {
    Json::Value params;
    params["limit"] = Json::UInt64(limit);
    TORQ::APIRequest request(1, "list", user_, params);
    TORQ::APIResponse response;
    Brackenmoor::BrackenmoorBackgroundHandler handler(&request, &response);
    handler.Run();
    return response;
  }

  TORQ::APIResponse Call(const char* method, const Json::Value& params = Json::Value()) {
    TORQ::APIRequest request(1, method, user_, params);
    TORQ::APIResponse response;
    if (std::string(method) == "clear_finished") {
      Brackenmoor::BrackenmoorBackgroundHandler handler(&request, &response);
      handler.Run();
    } else {
      using Handler = Brackenmoor::TaskControlHandler;
      // Any method other than "history" ends up at the dismiss handler here, so a test for another
      // method needs its own branch.
      Handler handler(&request, &response,
                      std::string(method) == "history" ? &Handler::HistoryHandler : &Handler::DismissHandler);
      handler.Run();
    }
    return response;
  }

  std::string TasksPath() const { return dir_ + "/tasks.db"; }
  std::string HistoryPath() const { return dir_ + "/" + KEL::kHistoryFileName; }

  bool IsFinished(const std::string& id) const {
    return std::find(finished_.begin(), finished_.end(), id) != finished_.end();
  }

  // Both files whole; every task still there as it was, or (finished ones
  // only, when `disposal`) gone and kept with its last records; every
  // earlier entry of the history still kept.
  void ExpectNothingLost(bool disposal) {
    ASSERT_EQ("ok", IntegrityOf(TasksPath()));
    ASSERT_EQ("ok", IntegrityOf(HistoryPath()));
    const std::map<std::string, StoredTask> now = TasksIn(TasksPath());
    const std::map<std::string, KeptEntry> kept = HistoryIn(HistoryPath());
    for (const auto& [id, task] : tasks_) {
      const auto found = now.find(id);
      if (found != now.end()) {
        EXPECT_TRUE(found->second == task) << id << " changed";
        continue;
      }
      ASSERT_TRUE(IsFinished(id)) << "a running task was removed: " << id;
      // Without disposal nothing is looked up here, but the sum at the end still notices a task
      // that went missing.
      if (!disposal) continue;
      const auto entry = kept.find(id);
      ASSERT_NE(kept.end(), entry) << id << " was removed without being kept";
      EXPECT_EQ(task.data, entry->second.data) << id;
      EXPECT_EQ(task.progress, entry->second.progress) << id;
      EXPECT_EQ(task.created, entry->second.created) << id;
    }
    for (const auto& [id, entry] : history_) EXPECT_EQ(1u, kept.count(id)) << "kept entry lost: " << id;
    // Six tasks and two kept entries make 8. A full disposal leaves 2 tasks and 6 entries, again
    // 8. If a fault strikes after a task was kept but before it was removed, 3 tasks and 6 entries
    // make 9, less an overlap of 1.
    EXPECT_EQ(tasks_.size() + history_.size(), now.size() + kept.size() - (disposal ? Overlap(now, kept) : 0))
        << "tasks appeared";
  }

  static size_t Overlap(const std::map<std::string, StoredTask>& now, const std::map<std::string, KeptEntry>& kept) {
    size_t both = 0;
    for (const auto& [id, task] : now) both += kept.count(id);
    return both;
  }

  // Descriptors and SQLite's memory as they were before the run.
  void NoteResources() {
    fds_ = OpenDescriptors();
    memory_ = sqlite3_memory_used();
  }
  // To be called first in a check, before its own queries and requests open anything.
  void ExpectNoLeaks() {
    EXPECT_EQ(fds_, OpenDescriptors()) << "descriptors leaked";
    EXPECT_EQ(memory_, sqlite3_memory_used()) << "SQLite memory leaked";
  }

  torq::test::ScopedTaskRoot root_;
  std::string user_ = torq::test::CurrentUserName();
  std::string dir_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> finished_;
  std::string running_;
  std::string orphan_;
  // What the checks expect. Restore does not reset it, so a test that changes it must undo the
  // change itself.
  std::map<std::string, StoredTask> tasks_;
  std::map<std::string, KeptEntry> history_;
  int fds_ = 0;
  int64_t memory_ = 0;
};

TEST_P(StoreFaultLoopTest, ListingDisposesOfEachTaskOnceAndKeepsItsLastRecords) {
  for (const uint64_t limit : {50u, 0u}) {
    // Set by a run without an injected fault and compared with in the others, so the loop has to
    // make such a run first.
    Json::Value clean;
    TORQ::APIResponse reply;
    RunSqliteFaultLoop(
        {"list limit " + std::to_string(limit),
         [&] {
           Restore();
           NoteResources();
         },
         [&] { reply = List(limit); },
         [&](bool injected) {
           ExpectNoLeaks();
           ASSERT_EQ(0, reply.code()) << "list always answers";
           if (!injected) clean = reply.value();
           // Each reported task is reported as a clean run reports it; a
           // progress that could not be read reads as its default, 0, and
           // such a task is never disposed of.
           for (const Json::Value& task : reply.value()["tasks"]) {
             bool found = false;
             bool found_but_progress = false;
             for (const Json::Value& expected : clean["tasks"]) {
               found = found || expected == task;
               Json::Value defaulted = expected;
               // A task that the clean run reports with progress 30 passes with 0 as well, but
               // only in a run where the fault was injected.
               defaulted["progress"] = 0.0;
               found_but_progress = found_but_progress || (injected && defaulted == task);
             }
             EXPECT_TRUE(found || found_but_progress) << task.toStyledString();
             if (!found) {
               EXPECT_EQ(1u, TasksIn(TasksPath()).count(task["taskid"].asString())) << "disposed of";
             }
           }
           ExpectNothingLost(true);
           // The next listing hands over what is left.
           ASSERT_EQ(0, List(0).code());
           const std::map<std::string, StoredTask> now = TasksIn(TasksPath());
           EXPECT_EQ((std::vector<std::string>{orphan_, running_}).size(), now.size());
           EXPECT_EQ(1u, now.count(running_));
           EXPECT_EQ(1u, now.count(orphan_));
           ExpectNothingLost(true);
         }},
        GetParam());
  }
}

TEST_P(StoreFaultLoopTest, ClearingRemovesOnlyFinishedAndOrphanedTasks) {
  TORQ::APIResponse reply;
  RunSqliteFaultLoop({"clear_finished",
                      [&] {
                        Restore();
                        NoteResources();
                      },
                      [&] { reply = Call("clear_finished"); },
                      [&](bool) {
                        ExpectNoLeaks();
                        // Success with a null value is expected even when a fault struck, so what
                        // was removed is judged from the store.
                        EXPECT_EQ(0, reply.code());
                        EXPECT_TRUE(reply.value().isNull());
                        const std::map<std::string, StoredTask> now = TasksIn(TasksPath());
                        ASSERT_EQ(1u, now.count(running_));
                        // Tasks still present must be unchanged. For an id that is not in tasks_,
                        // the lookup adds an empty StoredTask and the comparison fails.
                        for (const auto& [id, task] : now) EXPECT_TRUE(task == tasks_[id]) << id;
                        EXPECT_EQ(history_.size(), HistoryIn(HistoryPath()).size()) << "clearing keeps nothing";
                        ASSERT_EQ("ok", IntegrityOf(TasksPath()));
                        Call("clear_finished");
                        EXPECT_EQ(1u, TasksIn(TasksPath()).size());
                      }},
                     GetParam());
}

TEST_P(StoreFaultLoopTest, HistoryIsTheCleanPageOrAnError) {
  Json::Value clean;
  TORQ::APIResponse reply;
  RunSqliteFaultLoop({"history",
                      [&] {
                        Restore();
                        NoteResources();
                      },
                      [&] { reply = Call("history"); },
                      [&](bool injected) {
                        ExpectNoLeaks();
                        if (!injected) clean = reply.value();
                        if (reply.code() == 0) {
                          // A reply with code 0 and a missing or shortened entry fails here; a
                          // fault that costs data must show as an error.
                          EXPECT_EQ(clean, reply.value()) << "a wrong success";
                        } else {
                          EXPECT_TRUE(reply.value().isNull());
                        }
                        ExpectNothingLost(false);
                        EXPECT_EQ(clean, Call("history").value());
                      }},
                     GetParam());
  // Checked once after the loop, so that matching replies cannot pass by all being empty.
  EXPECT_EQ(2u, clean["tasks"].size());
}

TEST_P(StoreFaultLoopTest, DismissalRemovesWhatItSaysOrNothing) {
  for (const bool named : {true, false}) {
    Json::Value params;
    if (named) params["taskid"] = "Brackenmoor_kept_a";
    TORQ::APIResponse reply;
    RunSqliteFaultLoop({named ? "dismiss one" : "dismiss all",
                        [&] {
                          Restore();
                          NoteResources();
                        },
                        [&] { reply = Call("dismiss", params); },
                        [&](bool) {
                          ExpectNoLeaks();
                          EXPECT_TRUE(reply.value().isNull());
                          ASSERT_EQ("ok", IntegrityOf(HistoryPath()));
                          const std::map<std::string, KeptEntry> kept = HistoryIn(HistoryPath());
                          // An error must mean that both entries are still there; success leaves
                          // one when an entry was named and none otherwise. An error reply after a
                          // deletion, or a success that deleted nothing, fails the comparison
                          // below.
                          const size_t left = reply.code() != 0 ? 2u : named ? 1u : 0u;
                          EXPECT_EQ(left, kept.size()) << "reply " << reply.code();
                          if (left == 1u) {
                            EXPECT_EQ(1u, kept.count("Brackenmoor_kept_b"));
                          }
                          // Repeating the request must succeed even when the first one already
                          // removed the entries, so dismissing something absent is no error.
                          EXPECT_EQ(0, Call("dismiss", params).code());
                          EXPECT_EQ(named ? 1u : 0u, HistoryIn(HistoryPath()).size());
                        }},
                       GetParam());
  }
}

TEST_P(StoreFaultLoopTest, ProducerWritesAreWholeOrReportedFailed) {
  const Json::Value first = torq::test::SampleRecord(20, 8);
  const Json::Value second = torq::test::SampleRecord(21, 8);
  torq::Status open, create, set, progress, finish;
  std::string id;
  RunSqliteFaultLoop(
      {"producer create, set, progress, finish",
       [&] {
         Restore();
         NoteResources();
         id.clear();
       },
       [&] {
         std::unique_ptr<KEL::TaskWriter> writer;
         open = KEL::TaskWriter::Open(user_, &writer);
         // Steps that are not reached then count as failed and do not keep the status of an
         // earlier run.
         create = set = progress = finish = torq::Status::NotFound("not tried");
         if (!open.ok()) return;
         create = writer->CreateTask("Brackenmoor_", first, &id);
         if (!create.ok()) return;
         // These three go on whatever the others return, so each is checked on its own: if setting
         // the data fails and finishing works, the task must be finished and hold the first
         // record.
         set = writer->SetProperty(id, "data", second);
         progress = writer->SetProgress(id, 50.0);
         finish = writer->Finish(id);
       },
       [&](bool) {
         ExpectNoLeaks();
         ASSERT_EQ("ok", IntegrityOf(TasksPath()));
         std::map<std::string, StoredTask> now = TasksIn(TasksPath());
         // A missing task becomes an empty StoredTask in `now`, which fails the comparison.
         for (const auto& [old_id, task] : tasks_) EXPECT_TRUE(now[old_id] == task) << old_id;
         ASSERT_EQ(tasks_.size() + (create.ok() ? 1u : 0u), now.size()) << "a create that failed made a task";
         if (create.ok()) {
           const StoredTask& made = now[id];
           EXPECT_EQ(KEL::ToJsonText(set.ok() ? second : first), made.data);
           // Progress is stored as text, so 50.0 reads "50.0"; without a successful SetProgress
           // there is no row, and Text gives "(null)".
           EXPECT_EQ(progress.ok() ? "50.0" : "(null)", made.progress);
           EXPECT_EQ(finish.ok(), made.finished);
         }
         std::unique_ptr<KEL::TaskWriter> next;
         ASSERT_TRUE(KEL::TaskWriter::Open(user_, &next).ok());
         std::string next_id;
         EXPECT_TRUE(next->CreateTask("Brackenmoor_", first, &next_id).ok());
       }},
      GetParam());
}

TEST_P(StoreFaultLoopTest, AProducersFirstTaskMakesAStoreThatTheNextOneUses) {
  torq::Status status;
  RunSqliteFaultLoop({"producer's first task",
                      [&] {
                        Restore();
                        for (const auto& [name, bytes] : files_) unlink((dir_ + "/" + name).c_str());
                        // Works on an empty directory alone, hence the unlinks before it. The
                        // operation then starts with no directory, database or log for the user.
                        rmdir(dir_.c_str());
                        NoteResources();
                      },
                      [&] {
                        std::unique_ptr<KEL::TaskWriter> writer;
                        std::string id;
                        status = KEL::TaskWriter::Open(user_, &writer);
                        if (status.ok()) status = writer->CreateTask("Brackenmoor_", Json::Value(1), &id);
                      },
                      [&](bool) {
                        ExpectNoLeaks();
                        ASSERT_EQ("ok", IntegrityOf(TasksPath()));
                        const size_t made = access(TasksPath().c_str(), F_OK) == 0 ? TasksIn(TasksPath()).size() : 0;
                        EXPECT_EQ(status.ok() ? 1u : 0u, made);
                        std::unique_ptr<KEL::TaskWriter> next;
                        std::string id;
                        ASSERT_TRUE(KEL::TaskWriter::Open(user_, &next).ok());
                        EXPECT_TRUE(next->CreateTask("Brackenmoor_", Json::Value(2), &id).ok());
                      }},
                     GetParam());
}

// A worker of `serve` keeps the store open between requests; a producer
// writes in between, and the next request reuses the connection.
TEST_P(StoreFaultLoopTest, AKeptStoreServesTheNextRequestAfterAProducersWrite) {
  torq::test::ScopedEnv keep(KEL::kKeepStoreOpenVariable, "1");
  TORQ::APIResponse reply;
  std::string added;
  RunSqliteFaultLoop(
      {"kept store after a write",
       [&] {
         Restore();
         // The first request keeps the store; a producer then adds a task.
         { KEL::TaskMgr first(user_.c_str()); first.getAllTaskId(); }
         std::unique_ptr<KEL::TaskWriter> writer;
         ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer).ok());
         ASSERT_TRUE(writer->CreateTask("Brackenmoor_", torq::test::SampleRecord(30, 8), &added).ok());
         writer.reset();
         // ExpectNoLeaks is not used in this test: a run that drops the kept store frees
         // descriptors and memory, and its exact comparison would fail.
         fds_ = OpenDescriptors();
       },
       [&] { reply = List(0); },
       [&](bool) {
         // Fewer when a failed request dropped the kept store.
         EXPECT_GE(fds_, OpenDescriptors()) << "descriptors leaked";
         ASSERT_EQ(0, reply.code());
         // The producer's task joins the expected ones, so 7 tasks and 2 entries make 9 in the
         // final sum. If the task is gone, an empty one is stored here, and ExpectNothingLost
         // fails because its id is not in finished_.
         tasks_[added] = TasksIn(TasksPath())[added];
         ExpectNothingLost(true);
         // Taken out again, as the next run starts from the six tasks of SetUp.
         tasks_.erase(added);
         const TORQ::APIResponse next = List(0);
         bool listed = false;
         for (const Json::Value& task : next.value()["tasks"]) listed = listed || task["taskid"] == added;
         EXPECT_TRUE(listed) << "the next request does not see the producer's task";
       }},
      GetParam());
}

// Runs each of the seven tests once per kind, 21 in all. kNone is left out, as no call would be
// counted and none could fail.
INSTANTIATE_TEST_SUITE_P(Every, StoreFaultLoopTest,
                         ::testing::Values(SqliteFault::kIoError, SqliteFault::kFull, SqliteFault::kNoMemory),
                         [](const ::testing::TestParamInfo<SqliteFault>& info) {
                           // Googletest allows letters, digits and underscores in these names, so
                           // SqliteFaultName with its "I/O error" cannot serve. A kind added above
                           // without a case here would repeat "NoMemory", and duplicate names are
                           // rejected.
                           switch (info.param) {
                             case SqliteFault::kIoError:
                               return "IoError";
                             case SqliteFault::kFull:
                               return "DiskFull";
                             default:
                               return "NoMemory";
                           }
                         });

}  // namespace
}  // namespace faults
}  // namespace torq
