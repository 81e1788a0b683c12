// Faults around one store: producers killed mid-write, damaged files, a
// writer that holds the lock too long, and the WAL of a crashed writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using torq::test::LogCapture;
using torq::test::QuerySql;
using torq::test::ScopedTaskRoot;
using torq::test::WaitForChild;
using Code = torq::Status::Code;

// Its "seq" member tells versions of a record apart: Produce creates a task with Record(seq) and
// then stores Record(seq + 1) over it, and the WAL test reads the number back to see which of the
// two survived.
Json::Value Record(int seq) { return torq::test::SampleRecord(seq, 300); }

// Both ends of a pipe, each closed at most once.
class Pipe {
 public:
  Pipe() {
    // When pipe() fails, both ends are -1, so ok() can look at one end alone and the destructor
    // closes nothing.
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void CloseRead() { Close(&fds_[0]); }
  void CloseWrite() { Close(&fds_[1]); }

 private:
  // Setting the end to -1 makes a second close do nothing. Descriptor numbers are reused, so
  // closing the same number twice could close a file opened in between.
  static void Close(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int fds_[2];
};

// The complete lines of `text`; a line cut short by a kill is dropped.
std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb\nc" yields "a" and "b": after the second newline no further one is found, so the tail
  // "c" is left out. Text without a newline yields no lines.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The child side of a producer: creates and updates tasks, writing each
// identifier on `report_fd` once its creation has returned. After
// `tasks` tasks it writes "ready" and waits to be killed.
[[noreturn]] void Produce(const std::string& user, int tasks, int report_fd) {
  std::unique_ptr<TaskWriter> writer;
  // The child leaves by _exit, never by exit, so that it does not flush stdio buffers or run exit
  // handlers copied from the test process. Each step has its own code, which shows up in the
  // caller's check of WaitForChild.
  if (!TaskWriter::Open(user, &writer).ok()) _exit(20);
  for (int seq = 0; seq < tasks; ++seq) {
    std::string id;
    if (!writer->CreateTask("Brackenmoor_", Record(seq), &id).ok()) _exit(21);
    // Reporting comes after CreateTask has returned, so a reported identifier is one the store has
    // promised to keep. A kill between the two steps leaves a task that is stored but not
    // reported.
    if (!torq::WriteAll(report_fd, id + "\n").ok()) _exit(22);
    // The task numbered seq ends with the data of Record(seq + 1), and the even-numbered ones are
    // finished as well. The WAL test relies on both.
    if (!writer->SetProgress(id, 50).ok() || !writer->SetProperty(id, "data", Record(seq + 1)).ok()) _exit(23);
    if (seq % 2 == 0 && !writer->Finish(id).ok()) _exit(24);
  }
  if (!torq::WriteAll(report_fd, "ready\n").ok()) _exit(25);
  // The writer stays open here, so the kill finds a store that was never closed. The loop is
  // needed because pause() returns after a handled signal.
  for (;;) pause();
}

// Forks a producer; fills `pid` and leaves `report` with its read end only.
void StartProducer(const std::string& user, int tasks, Pipe* report, pid_t* pid) {
  *pid = fork();
  if (*pid == 0) {
    report->CloseRead();
    Produce(user, tasks, report->write_fd());
  }
  // As long as the parent held a write end too, reading the report would never reach its end, even
  // with the producer dead.
  report->CloseWrite();
}

std::set<std::string> StoredIds(const std::string& user) {
  std::set<std::string> ids;
  for (const std::string& id : torq::test::Strings(TaskMgr(user.c_str()).getAllTaskId())) ids.insert(id);
  return ids;
}

// A store of `count` running tasks made by a producer that is closed again,
// so that it lies in its database file alone.
std::set<std::string> MakeStore(const std::string& user, int count) {
  std::set<std::string> ids;
  std::unique_ptr<TaskWriter> writer;
  torq::Status s = TaskWriter::Open(user, &writer);
  EXPECT_TRUE(s.ok()) << s.ToString();
  for (int seq = 0; s.ok() && seq < count; ++seq) {
    std::string id;
    s = writer->CreateTask("Brackenmoor_", Record(seq), &id);
    EXPECT_TRUE(s.ok()) << s.ToString();
    ids.insert(id);
  }
  return ids;
}

// The size is also the seed, so a file of a given size is replaced by the same garbage on every
// run.
std::string RandomBytes(size_t size) {
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

struct Damage {
  const char* name;
  // What is left of the file's bytes.
  std::string (*spoil)(const std::string& bytes);
  bool refused_by_producers;  // else a producer may start the store anew
};

// The lambdas that subtract from the size need a file larger than 4096 bytes: size_t would wrap
// round and substr would then keep the whole file. For a file of 40960 bytes, "one page short"
// keeps 36864, which is 9 whole pages, while "cut inside a page" keeps 39960, which is 9 pages and
// 3096 bytes.
const Damage kDamages[] = {
    {"cut to nothing", [](const std::string&) { return std::string(); }, false},
    {"cut inside the header", [](const std::string& bytes) { return bytes.substr(0, 50); }, true},
    {"cut after the first page", [](const std::string& bytes) { return bytes.substr(0, 4096); }, true},
    {"one page short", [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 4096); }, true},
    {"cut inside a page", [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 1000); }, true},
    {"garbage", [](const std::string& bytes) { return RandomBytes(bytes.size()); }, true},
    {"garbage after the header",
     [](const std::string& bytes) { return bytes.substr(0, 100) + RandomBytes(bytes.size() - 100); }, true},
};

TEST(StoreFaultsTest, DamagedFileReadsAsNoTasksWithOneLogLine) {
  const std::string user = torq::test::CurrentUserName();
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    ScopedTaskRoot root;
    const std::string db = root.StorePath(user);
    const std::set<std::string> ids = MakeStore(user, 30);
    ASSERT_THAT(ids, SizeIs(30));
    const std::string spoiled = damage.spoil(torq::test::ReadFile(db));
    ASSERT_TRUE(torq::test::WriteFile(db, spoiled));
    {
      // The capture ends before the producer's attempt below, so only what the reader logs is
      // counted. Both calls go through one TaskMgr and may log one line between them.
      LogCapture log;
      {
        TaskMgr mgr(user.c_str());
        EXPECT_THAT(mgr.getAllTaskId(), IsEmpty());
        EXPECT_EQ(std::unique_ptr<Task>(mgr.getTask(ids.begin()->c_str())), nullptr);
      }
      // An empty file is a store not yet made: as silent as none.
      EXPECT_THAT(log.lines(), SizeIs(damage.refused_by_producers ? 1 : 0));
    }
    std::unique_ptr<TaskWriter> writer;
    std::string id;
    torq::Status s = TaskWriter::Open(user, &writer);
    if (s.ok()) s = writer->CreateTask("Brackenmoor_", Record(0), &id);
    // The refusal may come from Open or from CreateTask; either will do. The writer is closed
    // before the file is compared, so that anything written on closing is noticed too.
    writer.reset();
    if (damage.refused_by_producers) {
      EXPECT_FALSE(s.ok());
      EXPECT_FALSE(s.message().empty());
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary files on a
      // mismatch.
      EXPECT_TRUE(torq::test::ReadFile(db) == spoiled) << "a producer wrote into a damaged store";
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  }
}

// Ends this test process when a call has not returned by the deadline: a
// call that hangs fails the test instead of holding the suite up.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] { Watch(limit); }) {}
  // The flag is set under the mutex so that Watch cannot miss it between testing it and going to
  // sleep. The lock has to be released before join(), since Watch needs the mutex to wake up and
  // return.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups, and also a guarded call that returns before this
    // thread has begun to wait.
    if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "a store call hung for %lld s\n", static_cast<long long>(limit.count()));
    // _Exit runs no destructors or exit handlers, which could block on, or pull state from under,
    // the call that still hangs in the other thread.
    std::_Exit(3);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last because members are initialised in this order: the thread uses the mutex, the
  // condition and the flag as soon as it starts.
  std::thread thread_;
};

// Another process that holds BEGIN EXCLUSIVE on the database until this
// object goes (a minute at most).
class ExclusiveLocker {
 public:
  // Returns only once the child has answered "L" or "F", or has died, which ends the read without
  // a byte. The lock is therefore already held when locked() is true.
  explicit ExclusiveLocker(const std::string& db_path) {
    if (!ready_.ok() || !release_.ok()) return;
    pid_ = fork();
    if (pid_ == 0) Hold(db_path);
    ready_.CloseWrite();
    release_.CloseRead();
    char answer = 0;
    locked_ = pid_ > 0 && read(ready_.read_fd(), &answer, 1) == 1 && answer == 'L';
  }
  ~ExclusiveLocker() {
    // Closing this end is the signal to let go. It must come before the wait, which would
    // otherwise last until the child's alarm.
    release_.CloseWrite();
    if (pid_ > 0) WaitForChild(pid_);
  }
  ExclusiveLocker(const ExclusiveLocker&) = delete;
  ExclusiveLocker& operator=(const ExclusiveLocker&) = delete;

  bool locked() const { return locked_; }

 private:
  [[noreturn]] void Hold(const std::string& db_path) {
    alarm(60);
    ready_.CloseRead();
    // With its own copy of the write end open, the child would never see the end of the release
    // pipe.
    release_.CloseWrite();
    sqlite3* db = nullptr;
    const bool locked = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (write(ready_.write_fd(), locked ? "L" : "F", 1) != 1) _exit(1);
    char ignored;
    while (read(release_.read_fd(), &ignored, 1) > 0) {
    }
    // The end of the process drops the file locks; the transaction has changed nothing, so there
    // is nothing to undo.
    _exit(0);
  }

  Pipe ready_;
  Pipe release_;
  pid_t pid_ = -1;
  bool locked_ = false;
};

struct LockedStore {
  const char* name;
  bool made_by_producer;  // in WAL mode; else by hand, with a rollback journal
};

class LockedStoreTest : public ::testing::TestWithParam<LockedStore> {};

TEST_P(LockedStoreTest, LockedPastTheBusyTimeoutItHangsNoReaderOrProducer) {
  const std::string user = torq::test::CurrentUserName();
  ScopedTaskRoot root;
  std::set<std::string> ids = {"Brackenmoor_a", "Brackenmoor_b"};
  if (GetParam().made_by_producer) {
    ids = MakeStore(user, 2);
  } else {
    ASSERT_TRUE(torq::test::WriteStoreBySql(root.path(), user, std::string(torq::test::kSchemaSql) +
        "INSERT INTO task VALUES ('Brackenmoor_a', 1, 0), ('Brackenmoor_b', 2, 1);"));
  }
  ExclusiveLocker locker(root.StorePath(user));
  ASSERT_TRUE(locker.locked());

  LogCapture log;
  std::vector<std::string> listed;
  {
    // The two limits of 30 s add up to the 60 s after which the locker's alarm ends it, so a
    // hanging call is cut short rather than rescued by the lock going away.
    Watchdog watchdog(std::chrono::seconds(30));
    listed = torq::test::Strings(TaskMgr(user.c_str()).getAllTaskId());
  }
  if (GetParam().made_by_producer) {  // WAL readers do not wait for a writer
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
    EXPECT_THAT(log.lines(), IsEmpty());
  } else {
    EXPECT_THAT(listed, IsEmpty());
    ASSERT_THAT(log.lines(), SizeIs(1));
    EXPECT_THAT(log.lines()[0], HasSubstr("busy: ")) << "a locked store is not a damaged one";
  }
  torq::Status s;
  {
    Watchdog watchdog(std::chrono::seconds(30));
    std::unique_ptr<TaskWriter> writer;
    std::string id;
    s = TaskWriter::Open(user, &writer);
    if (s.ok()) s = writer->CreateTask("Brackenmoor_", Record(0), &id);
  }
  // Both journal modes must end here: in WAL mode the exclusive transaction lets readers through
  // but still shuts out a second writer.
  EXPECT_EQ(s.code(), Code::kBusy) << s.ToString();
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, LockedStoreTest,
                         ::testing::Values(LockedStore{"Wal", true}, LockedStore{"RollbackJournal", false}),
                         [](const ::testing::TestParamInfo<LockedStore>& info) { return info.param.name; });

TEST(StoreFaultsTest, ProducersKilledMidWriteLoseNoCreatedTaskAndLeaveTheStoreWhole) {
  ScopedTaskRoot root;
  const std::string user = torq::test::CurrentUserName();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(500, 15000);
  std::vector<std::string> reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rounds = 0;
  // All rounds share one store, so each new producer opens what the last kill left behind. The
  // deadline is looked at between rounds only.
  for (; rounds < 50 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    Pipe report;
    ASSERT_TRUE(report.ok());
    pid_t pid = -1;
    // Far more tasks than fit into the longest delay of 15 ms, so the producer does not run out of
    // work before the kill.
    StartProducer(user, 1000000, &report, &pid);
    // Must stop the test before kill() below: after a failed fork the pid is -1, and kill(-1,
    // SIGKILL) signals every process this one may signal.
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    std::string printed;
    // Bytes written before the kill stay in the pipe and can still be read after the producer is
    // gone.
    torq::ReadAll(report.read_fd(), &printed);
    const std::vector<std::string> lines = WholeLines(printed);
    reported.insert(reported.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForChild(pid), 128 + SIGKILL) << "round " << rounds << ": the producer failed before the kill";
  }
  const std::set<std::string> stored = StoredIds(user);
  // Checked in this direction only, since a producer may die after storing a task and before
  // reporting it.
  for (const std::string& id : reported) EXPECT_EQ(stored.count(id), 1u) << id << " was created, then lost";
  EXPECT_EQ(QuerySql(root.StorePath(user), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QuerySql(root.StorePath(user), "PRAGMA foreign_key_check"), "");
  TaskMgr mgr(user.c_str());
  for (const std::string& id : stored) {
    std::unique_ptr<Task> task(mgr.getTask(id.c_str()));
    ASSERT_NE(task, nullptr) << id;
    // Both the created and the updated record carry this value, so a task whose producer died
    // before the update passes too.
    EXPECT_EQ(task->getProperty("data")["api"], "TORQ.Brackenmoor.CopyMove") << id << ": a torn record";
  }
  std::unique_ptr<TaskWriter> writer;
  std::string id;
  ASSERT_TRUE(TaskWriter::Open(user, &writer).ok()) << "after " << rounds << " killed producers";
  EXPECT_TRUE(writer->CreateTask("Brackenmoor_", Record(0), &id).ok());
  RecordProperty("rounds", rounds);
  RecordProperty("tasks", static_cast<int>(reported.size()));
}

TEST(StoreFaultsTest, WalOfAKilledWriterIsReadWhole) {
  ScopedTaskRoot root;
  const std::string user = torq::test::CurrentUserName();
  const std::string db = root.StorePath(user);
  Pipe report;
  ASSERT_TRUE(report.ok());
  pid_t pid = -1;
  StartProducer(user, 40, &report, &pid);
  ASSERT_GT(pid, 0);
  std::string text;
  char chunk[4096];
  ssize_t n;
  // Searches all the text so far because "ready\n" may be split between two reads. A producer that
  // exits early ends the loop with a read of 0.
  while (text.find("ready\n") == std::string::npos && (n = read(report.read_fd(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);
  ASSERT_EQ(WaitForChild(pid), 128 + SIGKILL) << "the producer failed";
  std::vector<std::string> created = WholeLines(text);
  ASSERT_EQ(created.back(), "ready");
  created.pop_back();
  ASSERT_THAT(created, SizeIs(40));
  struct stat wal;
  // The last connection to close normally folds the WAL into the database and deletes it; the kill
  // prevented that.
  ASSERT_EQ(stat((db + "-wal").c_str(), &wal), 0) << "no WAL left behind";
  ASSERT_GT(wal.st_size, 0);
  struct stat shm;
  ASSERT_EQ(stat((db + "-shm").c_str(), &shm), 0);

  LogCapture log;
  // Equality holds here, unlike after the random kills, because the producer had reported all its
  // tasks before it was killed.
  EXPECT_EQ(StoredIds(user), std::set<std::string>(created.begin(), created.end()));
  {
    TaskMgr mgr(user.c_str());
    for (size_t seq = 0; seq < created.size(); ++seq) {
      std::unique_ptr<Task> task(mgr.getTask(created[seq].c_str()));
      ASSERT_NE(task, nullptr);
      // The first task was created with Record(0) and updated with Record(1), so it must read 1
      // here; a 0 would mean that the update in the WAL was ignored.
      EXPECT_EQ(task->getProperty("data")["seq"].asUInt64(), seq + 1) << "the last update is lost";
      EXPECT_EQ(task->isFinished(), seq % 2 == 0);
    }
  }
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(QuerySql(db, "PRAGMA integrity_check"), "ok");
}

TEST(StoreFaultsTest, StoreInADirectoryTheReaderMayNotWriteIsReadAsItLies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to add a user; root may write any directory";
  torq::test::TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  // Characters that mean something in an SQLite file name URI.
  const std::string root = top.path() + "/odd ?#%&=name";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const torq::test::ScopedEnv env("KEL_TASK_ROOT", root.c_str());
  const torq::test::TestUser user("kelft");
  ASSERT_TRUE(user.ok());
  const std::set<std::string> ids = MakeStore(user.name(), 3);
  // The owner may now read and enter the directory but create nothing in it, such as SQLite's side
  // files. CheckEntry still accepts it, as it refuses only a foreign owner and write permission
  // for group or others.
  ASSERT_EQ(chmod((root + "/" + user.name()).c_str(), 0500), 0);

  // A child is used because the change of user is meant for this part alone. It reports by exit
  // code, since a failed expectation inside it would not reach the parent; each code from 10 to 14
  // names one step.
  const int code = torq::test::RunInChild([&] {
    if (!torq::test::BecomeUser(user.uid(), user.gid())) return 10;
    TaskMgr mgr(user.name().c_str());
    const std::vector<std::string> listed = torq::test::Strings(mgr.getAllTaskId());
    if (std::set<std::string>(listed.begin(), listed.end()) != ids) return 11;
    std::unique_ptr<Task> task(mgr.getTask(ids.begin()->c_str()));
    if (!task || task->getProperty("data")["api"] != "TORQ.Brackenmoor.CopyMove") return 12;
    if (task->remove() != -1) return 13;
    // The refused removal must also have left the list as long as it was.
    return mgr.getAllTaskId().size() == ids.size() ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace KEL
