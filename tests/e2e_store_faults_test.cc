// The task store under faults of its file system, seen by producers and
// through torq-webapi call: a full file system and a read-only store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"
#include "testsupport/tmpfs_mount.h"

namespace torq {
namespace host {
namespace {

using ::testing::HasSubstr;
using e2e::CallTest;
using e2e::ExpectSuccess;
using e2e::ReplyOf;
using Ids = std::set<std::string>;

Json::Value Record(int seq) { return torq::test::SampleRecord(seq, 2000); }

// Reads through the store library inside the test process, which gives a second view to hold
// against what the program lists. A set is used because order plays no part here.
Ids StoredIds(const std::string& user) {
  const std::vector<std::string> ids = torq::test::Strings(KEL::TaskMgr(user.c_str()).getAllTaskId());
  return Ids(ids.begin(), ids.end());
}

// The tasks of a successful "list" reply.
Ids ListedIds(const torq::test::RunResult& result) {
  ExpectSuccess(result);
  const Json::Value reply = ReplyOf(result);
  Ids ids;
  for (const Json::Value& task : reply["data"]["tasks"]) ids.insert(task["taskid"].asString());
  return ids;
}

using torq::test::TmpfsMount;

// The task root is a file system of 256 KiB.
class FullFileSystemTest : public CallTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    CallTest::SetUp();
    // The base fixture must have run, since it provides the directory to mount on. The mount
    // covers that directory, so its mode has to be given again as an option.
    mount_ = std::make_unique<TmpfsMount>(task_root_, "size=256k,mode=0711");
    if (!mount_->mounted()) {
      GTEST_SKIP() << "mount refused (a container without CAP_SYS_ADMIN?): " << mount_->error();
    }
  }

  std::unique_ptr<TmpfsMount> mount_;
};

TEST_F(FullFileSystemTest, ProducersGetAClearErrorAndKeepEveryEarlierTask) {
  const std::string user = torq::test::CurrentUserName();
  // Two producers keep the store open together and take turns by seq % 2, so the space runs out
  // while both are in use.
  std::unique_ptr<KEL::TaskWriter> producers[2];
  for (std::unique_ptr<KEL::TaskWriter>& producer : producers) {
    ASSERT_TRUE(KEL::TaskWriter::Open(user, &producer).ok());
  }
  Ids created;
  torq::Status failure;
  // Ends at the first failed creation. The limit of 10000 only keeps the loop finite if the space
  // never runs out.
  for (int seq = 0; failure.ok() && seq < 10000; ++seq) {
    std::string id;
    failure = producers[seq % 2]->CreateTask("Brackenmoor_", Record(seq), &id);
    // Only ids whose creation was reported as successful are kept, so this set is exactly what the
    // store has to hold afterwards.
    if (failure.ok()) created.insert(id);
  }
  ASSERT_FALSE(failure.ok()) << "the file system never filled up";
  EXPECT_EQ(failure.code(), torq::Status::Code::kIOError) << failure.ToString();
  EXPECT_THAT(failure.message(), HasSubstr("full"));
  ASSERT_FALSE(created.empty());
  for (std::unique_ptr<KEL::TaskWriter>& producer : producers) {
    torq::Status s = producer->SetProperty(*created.begin(), "data", Record(-1));
    // Replacing a record on a full file system may or may not find room. Both outcomes are
    // accepted, but a failure must carry a message.
    EXPECT_TRUE(s.ok() || !s.message().empty()) << "a failed update says why";
  }

  // Equality works both ways: no acknowledged task is lost, and the creation that failed left no
  // task behind.
  EXPECT_EQ(StoredIds(user), created);
  EXPECT_EQ(ListedIds(Call(CallArgs(2, "list"))), created);
  for (std::unique_ptr<KEL::TaskWriter>& producer : producers) producer.reset();
  // Closing the last connection of a SQLite database can itself write to it, so the content is
  // compared once more.
  EXPECT_EQ(StoredIds(user), created) << "after the last producer closed the full store";
  EXPECT_EQ(ListedIds(Call(CallArgs(2, "list"))), created);
  EXPECT_EQ(torq::test::QuerySql(task_root_ + "/" + user + "/tasks.db", "PRAGMA integrity_check"), "ok");
}

struct ReadOnlyPart {
  const char* name;
  // An empty path means the store directory itself, because the value is simply appended to the
  // directory's name.
  const char* path;  // below the user's store directory
  mode_t mode;
  mode_t writable_mode;
};

// A test user's store that the user may only read; root ignores modes.
class ReadOnlyStoreTest : public CallTest, public ::testing::WithParamInterface<ReadOnlyPart> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
    CallTest::SetUp();
    // The user's producers open the root too, which takes reading it.
    ASSERT_EQ(chmod(task_root_.c_str(), 0755), 0);
    user_ = std::make_unique<torq::test::TestUser>("kelft");
    ASSERT_TRUE(user_->ok());
    if (!RunnableBy(user_->identity())) GTEST_SKIP() << "the build tree is not readable for " << user_->name();
  }

  std::unique_ptr<torq::test::TestUser> user_;
};

TEST_P(ReadOnlyStoreTest, ListAndClearAnswerRemoveNothingAndLeaveNothingBehind) {
  Ids tasks;
  {
    std::unique_ptr<KEL::TaskWriter> producer;
    ASSERT_TRUE(KEL::TaskWriter::Open(user_->name(), &producer).ok());
    for (int seq = 0; seq < 2; ++seq) {
      std::string id;
      ASSERT_TRUE(producer->CreateTask("Brackenmoor_", Record(seq), &id).ok());
      tasks.insert(id);
    }
    // The set is sorted, so this finishes the task with the smallest id, whichever was created
    // first. The block then closes the producer before the modes change.
    ASSERT_TRUE(producer->Finish(*tasks.begin()).ok());
  }
  const std::string dir = task_root_ + "/" + user_->name();
  // Runs once with the database file at 0400 and once with its directory at 0500. In the second
  // case SQLite cannot create its side files next to the database.
  ASSERT_EQ(chmod((dir + GetParam().path).c_str(), GetParam().mode), 0);
  const torq::test::Identity as_user = user_->identity();

  const std::string user = user_->name();
  // A process that has given up root cannot take it back, so the switch happens in a child. Its
  // status tells the steps apart: 10 for the switch, 11 for different ids.
  EXPECT_EQ(torq::test::RunInChild([&] {
              if (!torq::test::BecomeUser(as_user.uid, as_user.gid)) return 10;
              return StoredIds(user) == tasks ? 0 : 11;
            }),
            0);
  // Elsewhere a listing disposes of the finished task it reports. Here that removal cannot
  // succeed, and the reply must still be complete.
  EXPECT_EQ(ListedIds(Call(CallArgs(2, "list"), as_user)), tasks) << "the finished task is listed";
  const torq::test::RunResult cleared = Call(CallArgs(1, "clear_finished"), as_user);
  EXPECT_EQ(cleared.exit_code, 0);
  // Clearing answers with success and null even though it could remove nothing. The next listing
  // shows both tasks still there.
  EXPECT_EQ(cleared.out, "{\"success\":true,\"data\":null}\n") << cleared.err;
  EXPECT_EQ(ListedIds(Call(CallArgs(2, "list"), as_user)), tasks) << "the removals failed";

  // The readers left nothing behind that would keep the user's own
  // producers out once the store is writable again.
  ASSERT_EQ(chmod((dir + GetParam().path).c_str(), GetParam().writable_mode), 0);
  // Creates a task as the user again. The status names the step that failed: 10 for the switch, 11
  // for opening the store, 12 for creating the task.
  EXPECT_EQ(torq::test::RunInChild([&] {
              if (!torq::test::BecomeUser(as_user.uid, as_user.gid)) return 10;
              std::unique_ptr<KEL::TaskWriter> producer;
              std::string id;
              if (!KEL::TaskWriter::Open(user, &producer).ok()) return 11;
              return producer->CreateTask("Brackenmoor_", Record(2), &id).ok() ? 0 : 12;
            }),
            0);
}

// The last argument names the two runs after the part they lock. gtest needs such names to be
// unique and free of blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(StoreFaults, ReadOnlyStoreTest,
                         ::testing::Values(ReadOnlyPart{"File", "/tasks.db", 0400, 0600},
                                           ReadOnlyPart{"Directory", "", 0500, 0700}),
                         [](const ::testing::TestParamInfo<ReadOnlyPart>& info) { return info.param.name; });

// Records that a lenient reader would take as naming a worker that is gone,
// but that are not JSON: they read as null, so their running tasks stay.
using NonJsonRecordTest = CallTest;

TEST_F(NonJsonRecordTest, ReadsAsNullAndClearingKeepsItsRunningTask) {
  const std::string user = torq::test::CurrentUserName();
  const std::string dead = std::to_string(e2e::PidOfAnExitedChild());
  // If the ended process had the number 4711, the first text would be {"pid":04711} and the last
  // {"pid":4711} x. Each differs from valid JSON in a single point.
  const std::vector<std::string> texts = {
      "{\"pid\":0" + dead + "}",                     // leading zero
      "{\"pid\":+" + dead + "}",                     // plus
      "{\"pid\":" + dead + ".}",                     // "1."
      "{\"pid\":" + dead + ".e0}",                   // "1.e5"
      "{\"pid\":" + dead + ",\"x\":-}",              // bare minus
      "{\"pid\":" + dead + ",\"path\":\"a\tb\"}",    // raw control character
      "{\"pid\":" + dead + "} x",                    // trailing text
  };
  std::string sql = torq::test::kSchemaSql;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The id carries its own SQL quotes, and the texts are pasted in between quotes as well. A new
    // text with a single quote in it would have to double it.
    const std::string id = "'Brackenmoor_bad" + std::to_string(i) + "'";
    sql += "INSERT INTO task VALUES (" + id + ", 1, 0);INSERT INTO task_property VALUES (" + id + ", 'data', '" +
           texts[i] + "');";
  }
  // The counterpart: a well-formed record with the same process number. Its removal proves that
  // clearing does act on this number, so the other tasks stay because of their records.
  sql += "INSERT INTO task VALUES ('Brackenmoor_gone', 1, 0);INSERT INTO task_property VALUES ('Brackenmoor_gone', "
         "'data', '{\"pid\":" + dead + "}');";
  ASSERT_TRUE(torq::test::WriteStoreBySql(task_root_, user, sql));

  {
    KEL::TaskMgr store(user.c_str());
    for (size_t i = 0; i < texts.size(); ++i) {
      std::unique_ptr<KEL::Task> task(store.getTask(("Brackenmoor_bad" + std::to_string(i)).c_str()));
      ASSERT_NE(task, nullptr);
      // An unreadable record does not hide its task: the task is found and only its data reads as
      // null.
      EXPECT_TRUE(task->getProperty("data").isNull()) << texts[i];
    }
  }
  ExpectSuccess(Call(CallArgs(1, "clear_finished")));
  Ids kept;
  for (size_t i = 0; i < texts.size(); ++i) kept.insert("Brackenmoor_bad" + std::to_string(i));
  EXPECT_EQ(StoredIds(user), kept) << "the task of the gone worker goes, every other stays";
}

}  // namespace
}  // namespace host
}  // namespace torq
