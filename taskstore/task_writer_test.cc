/*
 * Drives the writer against a real SQLite store and looks at the outcome from two sides: through
 * the task reader, as a consumer would see it, and through plain SQL on tasks.db, which shows rows
 * and stored text the reader might hide. The fixture opens the current user's store for each test.
 * The open tests instead call Open themselves, because they need a missing root, a store prepared
 * by hand or another process identity.
 */
#include "taskstore/task_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "taskstore/kel_task.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::MatchesRegex;
using torq::test::QuerySql;
using torq::test::ScopedTaskRoot;
using Code = torq::Status::Code;

class TaskWriterTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test reaches a null writer_.
  void SetUp() override {
    torq::Status s = TaskWriter::Open(user_, &writer_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // Each call builds a new TaskMgr, which is gone once the call returns; the caller owns the Task,
  // and a null result means there is no such task.
  std::unique_ptr<Task> Read(const std::string& id) {
    TaskMgr mgr(user_.c_str());
    return std::unique_ptr<Task>(mgr.getTask(id.c_str()));
  }

  // Order matters: the root and the log capture exist before SetUp opens the store, and since
  // members are destroyed in reverse, writer_ closes before the directory goes away.
  ScopedTaskRoot root_;
  torq::test::LogCapture log_;
  std::string user_ = torq::test::CurrentUserName();
  std::unique_ptr<TaskWriter> writer_;
};

// Only "seq" varies, so a test can tell a replaced record from the one before it.
Json::Value Record(int seq) {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "start";
  data["version"] = 3;
  data["seq"] = seq;
  return data;
}

TEST_F(TaskWriterTest, CreatedTaskReadsBackWithItsProperties) {
  const time_t before = std::time(nullptr);
  std::string id;
  ASSERT_TRUE(writer_->CreateTask("Brackenmoor_", &id).ok());
  EXPECT_THAT(id, MatchesRegex("Brackenmoor_[0-9a-f]{32}"));
  std::unique_ptr<Task> task = Read(id);
  ASSERT_NE(task, nullptr);
  EXPECT_GE(task->getCreateTime(), before);
  EXPECT_LE(task->getCreateTime(), std::time(nullptr));
  EXPECT_FALSE(task->isFinished());
  EXPECT_TRUE(task->getProperty("data").isNull());

  ASSERT_TRUE(writer_->SetProperty(id, "data", Record(1)).ok());
  ASSERT_TRUE(writer_->SetProperty(id, "data", Record(2)).ok());  // replaces
  ASSERT_TRUE(writer_->SetProgress(id, 0.1).ok());
  ASSERT_TRUE(writer_->Finish(id).ok());
  task = Read(id);
  EXPECT_EQ(task->getProperty("data"), Record(2));
  // The default of -1.0 would show up if the property were missing or unreadable.
  EXPECT_EQ(task->getDoubleProperty("progress", -1.0), 0.1);  // exactly
  EXPECT_TRUE(task->isFinished());
  // 0.1 has no exact binary form. Seventeen significant digits are enough to bring back any double
  // unchanged, and for 0.1 they give this text.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT value FROM task_property WHERE name = 'progress'"),
            "0.10000000000000001");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(TaskWriterTest, CreateWithDataWritesBothAtOnce) {
  std::string id;
  ASSERT_TRUE(writer_->CreateTask("sharemove", Record(7), &id).ok());
  EXPECT_EQ(id.rfind("sharemove", 0), 0u);
  EXPECT_EQ(Read(id)->getProperty("data"), Record(7));
}

// The set swallows duplicates, so a single repeated identifier would leave 199 entries. An
// identifier built from the clock alone would repeat in so quick a loop.
TEST_F(TaskWriterTest, IdentifiersAreUniqueWithinOneSecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id;
    ASSERT_TRUE(writer_->CreateTask("Brackenmoor_", &id).ok());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(TaskWriterTest, UnknownTaskIsNotFoundAndWritesNothing) {
  const std::string unknown = "Brackenmoor_unknown";
  EXPECT_EQ(writer_->SetProperty(unknown, "data", Record(1)).code(), Code::kNotFound);
  EXPECT_EQ(writer_->SetProgress(unknown, 5).code(), Code::kNotFound);
  EXPECT_EQ(writer_->Finish(unknown).code(), Code::kNotFound);
  EXPECT_EQ(writer_->Remove(unknown).code(), Code::kNotFound);
  // The status alone would not show a property row left behind for a task that does not exist, so
  // both tables are counted.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task_property"), "0");
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task"), "0");
}

TEST_F(TaskWriterTest, RemoveTakesPropertiesAlong) {
  std::string id;
  ASSERT_TRUE(writer_->CreateTask("Brackenmoor_", Record(1), &id).ok());
  ASSERT_TRUE(writer_->SetProgress(id, 50).ok());
  ASSERT_TRUE(writer_->Remove(id).ok());
  EXPECT_EQ(Read(id), nullptr);
  // SQLite honours ON DELETE CASCADE only on connections that have foreign keys switched on;
  // orphaned rows would be counted here.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task_property"), "0");
  EXPECT_EQ(writer_->Remove(id).code(), Code::kNotFound);
}

TEST_F(TaskWriterTest, RefusesValuesThatWouldNotReadBack) {
  std::string id;
  ASSERT_TRUE(writer_->CreateTask("Brackenmoor_", &id).ok());
  const double kInfinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(writer_->SetProgress(id, std::nan("")).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer_->SetProgress(id, kInfinity).code(), Code::kInvalidArgument);
  Json::Value data = Record(1);
  // The bad number sits one level down, so a check of the top-level members alone would miss it.
  data["nested"]["total"] = -kInfinity;
  EXPECT_EQ(writer_->SetProperty(id, "data", data).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer_->CreateTask("Brackenmoor_", data, &id).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer_->SetProperty(id, "", Record(1)).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer_->CreateTask("Bracken\nmoor_", &id).code(), Code::kInvalidArgument);
  // Three ways to break UTF-8: a lead byte with no continuation after it, an encoded surrogate
  // (U+D800), and a two-byte sequence cut short at the end of the string.
  for (const char* not_utf8 : {"/share/caf\xe9", "\xed\xa0\x80", "\xc3"}) {
    Json::Value path = Record(1);
    path["path"] = not_utf8;
    EXPECT_EQ(writer_->SetProperty(id, "data", path).code(), Code::kInvalidArgument) << not_utf8;
    EXPECT_EQ(writer_->CreateTask("Brackenmoor_", path, &id).code(), Code::kInvalidArgument) << not_utf8;
  }
  // The one task is from the first CreateTask. The refused ones must leave no task row, not even
  // one without its data.
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task_property"), "0");
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "SELECT count(*) FROM task"), "1");
}

// WAL mode is recorded in the database file, so the separate connection of QuerySql sees it too.
TEST_F(TaskWriterTest, StoreIsInWalModeWithTheDocumentedVersion) {
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QuerySql(root_.StorePath(user_), "PRAGMA user_version"), "1");
}

// The two masks catch opposite mistakes: 0000 lets through any mode asked for too widely, while
// 0077 would cut a plain 0755 down to 0700.
TEST(TaskWriterOpenTest, CreatesMissingRootAndModesWhateverTheUmask) {
  torq::test::TempDir top;
  const std::string root = top.path() + "/a/b/tasks";
  torq::test::ScopedEnv env("KEL_TASK_ROOT", root.c_str());
  const std::string user = torq::test::CurrentUserName();
  for (mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(mask);
    mode_t saved = umask(mask);
    std::unique_ptr<TaskWriter> writer;
    torq::Status s = TaskWriter::Open(user, &writer);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(saved);
    ASSERT_TRUE(s.ok()) << s.ToString();
    struct stat st;
    ASSERT_EQ(stat((top.path() + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((root + "/" + user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((root + "/" + user + "/tasks.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The store is closed before its tree is deleted, and the next mask then starts again with no
    // root at all.
    writer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(top.path() + "/a", ignored);
  }
}

TEST(TaskWriterOpenTest, RefusesStoreOfAnotherVersionAndLeavesIt) {
  ScopedTaskRoot root;
  const std::string user = torq::test::CurrentUserName();
  ASSERT_TRUE(torq::test::WriteStoreBySql(root.path(), user, "PRAGMA user_version = 2; CREATE TABLE task (x);"));
  std::unique_ptr<TaskWriter> writer;
  EXPECT_EQ(TaskWriter::Open(user, &writer).code(), Code::kCorruption);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(QuerySql(root.StorePath(user), "PRAGMA user_version"), "2");
  // One entry is the hand-made table itself; a higher count would mean that Open had added its own
  // tables before refusing.
  EXPECT_EQ(QuerySql(root.StorePath(user), "SELECT count(*) FROM sqlite_schema"), "1");
}

TEST(TaskWriterOpenTest, NonRootMayOpenOnlyItsOwnStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ScopedTaskRoot root;
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(torq::test::LookupUser("nobody", &uid, &gid));
  // Giving up root cannot be undone, so it happens in a child. Assertions failing there would not
  // reach this process, hence the exit codes: 10 when the switch of user failed, 11 when Open
  // answered wrongly.
  int code = torq::test::RunInChild([uid, gid] {
    if (!torq::test::BecomeUser(uid, gid)) return 10;
    std::unique_ptr<TaskWriter> writer;
    torq::Status s = TaskWriter::Open("root", &writer);
    return s.code() == Code::kPermissionDenied && writer == nullptr ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
  // The refusal has to come before anything is created, even the user's directory.
  EXPECT_TRUE(torq::test::ListTree(root.path()).empty());
}

}  // namespace
}  // namespace KEL
