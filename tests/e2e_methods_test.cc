// "list" and "clear_finished" through torq-webapi call on real task stores.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/sleeping_child.h"
#include "testsupport/subprocess.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using e2e::CallTest;
using e2e::CreateTaskFor;
using e2e::ExpectSuccess;
using e2e::PidOfAnExitedChild;
using e2e::ReplyOf;
using torq::test::SleepingChild;
using torq::test::TestUser;
using Ids = std::vector<std::string>;

// A task under way, 40 of its 100 bytes done.
Json::Value Record(const std::string& api, int pid = -1) {
  Json::Value data = e2e::StartRecord(api, pid);
  data["path"] = "/share/dest";
  data["total"] = 100;
  data["processed_size"] = 40;
  return data;
}

class MethodsTest : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    user_ = torq::test::CurrentUserName();
    // Opening the writer first also creates the store, which SetCreated expects to find. It stays
    // open through the test for SetProgress and Finish.
    ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer_).ok());
  }

  // Gives the task a fixed creation time after creating it. Tasks made in quick succession could
  // otherwise share a time, and the order tests rely on would be left to chance.
  std::string AddTask(const std::string& api, int64_t created, int pid = -1) {
    const std::string id = CreateTaskFor(user_, Record(api, pid));
    SetCreated(id, created);
    return id;
  }

  // Creation times are set by plain SQL, as any producer may write them.
  void SetCreated(const std::string& id, int64_t created) {
    const std::string path = task_root_ + "/" + user_ + "/tasks.db";
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails here and does not quietly produce an empty
    // database.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE task SET created = ?1 WHERE id = ?2", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, created);
    sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLite reports SQLITE_DONE even if no row matched, so this proves that the statement ran,
    // not that the id exists.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // Calling this changes the store: a finished task appears in one reply and is gone from the
  // next. Tests that look at such a task more than once keep the returned value.
  Json::Value List(const std::vector<std::string>& params,
                   const std::optional<torq::test::Identity>& identity = std::nullopt,
                   const std::string& as_user = "") {
    std::vector<std::string> argv = CallArgs(2, "list");
    for (const std::string& param : params) argv.insert(argv.end(), {"--param", param});
    if (!as_user.empty()) argv = AsUser(argv, as_user);
    const RunResult result = Call(argv, identity);
    ExpectSuccess(result);
    return ReplyOf(result)["data"];
  }

  // Keeps the order of the reply, so comparing with an Ids value checks sorting as well as
  // content.
  static Ids IdsOf(const Json::Value& data) {
    Ids ids;
    for (const Json::Value& task : data["tasks"]) ids.push_back(task["taskid"].asString());
    return ids;
  }

  std::string user_;
  std::unique_ptr<KEL::TaskWriter> writer_;
};

TEST_F(MethodsTest, ListsWithFilterSortAndPage) {
  const std::string a = AddTask("TORQ.Brackenmoor.CopyMove", 100);
  const std::string b = AddTask("TORQ.Brackenmoor.Delete", 300);
  const std::string c = AddTask("TORQ.Brackenmoor.CopyMove", 200);
  const std::string d = AddTask("TORQ.Brackenmoor.Compress", 400);
  CreateTaskFor(user_, Record("TORQ.Brackenmoor.CopyMove"), "sharemove_");

  // By default the oldest comes first: times 100, 200, 300 and 400 belong to a, c, b and d. The
  // task with the "sharemove_" prefix is left out.
  EXPECT_EQ(IdsOf(List({})), (Ids{a, c, b, d}));
  // Descending order is d, b, c, a. Skipping one and taking two gives b and c, while the total
  // still counts all four.
  const Json::Value page = List({"sort_direction=desc", "offset=1", "limit=2"});
  EXPECT_EQ(IdsOf(page), (Ids{b, c}));
  EXPECT_EQ(page["total"].asUInt(), 4u);
  EXPECT_EQ(page["offset"].asUInt(), 1u);
  // The first filter name is in lower case and still matches both copy tasks.
  EXPECT_EQ(IdsOf(List({"api_filter=torq.brackenmoor.copymove,TORQ.Brackenmoor.Compress"})),
            (Ids{a, c, d}));
  EXPECT_EQ(List({"is_list_sharemove=true"})["total"].asUInt(), 5u);

  // The oldest task is a, so its creation time must read 100.
  const Json::Value first = List({"limit=1"})["tasks"][0];
  EXPECT_EQ(first["crtime"].asUInt(), 100u);
  EXPECT_EQ(first["finished"], false);
  EXPECT_EQ(first["processed_size"], 40);
  EXPECT_EQ(first["total"], 100);
  EXPECT_EQ(first["path"], "/share/dest");
}

TEST_F(MethodsTest, FinishedTaskIsReportedOnceThenGone) {
  const std::string running = AddTask("TORQ.Brackenmoor.CopyMove", 100);
  const std::string done = AddTask("TORQ.Brackenmoor.CopyMove", 200);
  ASSERT_TRUE(writer_->SetProgress(running, 40).ok());
  ASSERT_TRUE(writer_->Finish(done).ok());

  const Json::Value first = List({});
  ASSERT_EQ(IdsOf(first), (Ids{running, done}));
  EXPECT_EQ(first["tasks"][0]["progress"], 40.0);
  EXPECT_EQ(first["tasks"][1]["finished"], true);
  // The record was written with 40 of 100 bytes done and not updated, so the 100 comes from the
  // task being finished.
  EXPECT_EQ(first["tasks"][1]["processed_size"], 100) << "a finished task reports its whole amount";
  EXPECT_EQ(IdsOf(List({})), (Ids{running}));
}

TEST_F(MethodsTest, ClearRemovesFinishedAndOrphanedTasksOnly) {
  SleepingChild sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  const std::string live = AddTask("TORQ.Brackenmoor.CopyMove", 100, sleeper.pid());
  // The recorded process has already ended, so this task still counts as running although nobody
  // works on it.
  const std::string orphan = AddTask("TORQ.Brackenmoor.CopyMove", 200, PidOfAnExitedChild());
  const std::string done = AddTask("TORQ.Brackenmoor.CopyMove", 300);
  const std::string no_pid = AddTask("TORQ.Brackenmoor.CopyMove", 400);
  ASSERT_TRUE(writer_->Finish(done).ok());

  const RunResult cleared = Call(CallArgs(1, "clear_finished"));
  EXPECT_EQ(cleared.out, "{\"success\":true,\"data\":null}\n") << cleared.err;
  // The finished task and the one whose worker is gone have been removed. A task that names no
  // worker stays, since nothing shows that its work has ended.
  EXPECT_EQ(IdsOf(List({})), (Ids{live, no_pid}));

  sleeper.Stop();
  std::vector<std::string> named = CallArgs(3, "clear_finished");
  // With the sleeper stopped, the first task has lost its worker. Both ids are named, yet only
  // that one goes: naming a task does not override the rule that keeps one without a worker.
  named.insert(named.end(), {"--param", "taskid=" + live + "," + no_pid});
  ExpectSuccess(Call(named));
  EXPECT_EQ(IdsOf(List({})), (Ids{no_pid}));
}

TEST_F(MethodsTest, UsersNeverReachEachOthersTasks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const TestUser alice("hostt");
  const TestUser bob("hostt");
  ASSERT_TRUE(alice.ok() && bob.ok());
  const std::string alices = CreateTaskFor(alice.name(), Record("TORQ.Brackenmoor.CopyMove"));
  std::unique_ptr<KEL::TaskWriter> bobs_writer;
  ASSERT_TRUE(KEL::TaskWriter::Open(bob.name(), &bobs_writer).ok());
  const std::string bobs_done = CreateTaskFor(bob.name(), Record("TORQ.Brackenmoor.CopyMove"));
  const std::string bobs_orphan =
      CreateTaskFor(bob.name(), Record("TORQ.Brackenmoor.CopyMove", PidOfAnExitedChild()));
  ASSERT_TRUE(bobs_writer->Finish(bobs_done).ok());

  // Uses the option that widens the list, so even the widest view must hold only the user's own
  // task.
  const Json::Value alice_sees = List({"is_list_sharemove=true"}, std::nullopt, alice.name());
  EXPECT_EQ(IdsOf(alice_sees), (Ids{alices}));
  EXPECT_EQ(alice_sees["total"].asUInt(), 1u);

  std::vector<std::string> clear = AsUser(CallArgs(1, "clear_finished"), alice.name());
  // Bob's two tasks are finished and orphaned, the very states that clearing removes in one's own
  // store. Naming them from another account succeeds without touching them.
  clear.insert(clear.end(), {"--param", "taskid=" + bobs_done + "," + bobs_orphan});
  ExpectSuccess(Call(clear));
  ExpectSuccess(Call(AsUser(CallArgs(1, "clear_finished"), alice.name())));

  // This has to be the first listing made for bob, as a listing would itself dispose of his
  // finished task.
  const Json::Value bob_sees = List({}, std::nullopt, bob.name());
  EXPECT_EQ(bob_sees["total"].asUInt(), 2u) << "nothing of bob's was removed on alice's behalf";
}

}  // namespace
}  // namespace host
}  // namespace torq
