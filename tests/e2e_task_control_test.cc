// torq-webapi call serving both built modules: the task history that
// "list" fills through its disposals, and the task control methods on real
// worker processes, as one user and between two users.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "liveness/zorva_proc.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/sleeping_child.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using e2e::CallTest;
using e2e::CreateTaskFor;
using e2e::ExpectError;
using e2e::ExpectSuccess;
using e2e::ReplyOf;
using torq::test::RunResult;
using torq::test::SleepingChild;
using torq::test::TestUser;

constexpr char kTaskControl[] = "TORQ.Brackenmoor.TaskControl";

// Sends requests for two APIs against one task root: CallArgs alone addresses the default API,
// Control the task control API. Tasks are written directly into the store of user_, the account
// running the test.
class TaskControlCallTest : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
  }

  // Each entry of params is a complete name=value text and gets a --param flag of its own:
  // {"taskid=x"} adds the two arguments --param and taskid=x.
  static std::vector<std::string> Control(const std::string& method, const std::vector<std::string>& params = {}) {
    std::vector<std::string> argv = CallArgs(1, method, kTaskControl);
    for (const std::string& param : params) argv.insert(argv.end(), {"--param", param});
    return argv;
  }

  // The reply's data, after checking that it is a success.
  Json::Value DataOf(const std::vector<std::string>& argv,
                     const std::optional<torq::test::Identity>& identity = std::nullopt) {
    const RunResult result = Call(argv, identity);
    ExpectSuccess(result);
    return ReplyOf(result)["data"];
  }

  // Opens a second writer on the store that CreateTaskFor has just used. The && chain sets the
  // progress before finishing and keeps a null writer from being dereferenced when Open failed.
  static std::string FinishedTaskFor(const std::string& user, const Json::Value& data, double progress) {
    const std::string id = CreateTaskFor(user, data);
    std::unique_ptr<KEL::TaskWriter> writer;
    EXPECT_TRUE(KEL::TaskWriter::Open(user, &writer).ok());
    EXPECT_TRUE(writer && writer->SetProgress(id, progress).ok() && writer->Finish(id).ok());
    return id;
  }

  // A process id can be given out again after its process ends, so the record also holds the start
  // time read from /proc, which ties it to this one process.
  static Json::Value WorkerRecord(pid_t pid) {
    Json::Value data = e2e::StartRecord("TORQ.Brackenmoor.CopyMove", pid);
    uint64_t start_time = 0;
    EXPECT_TRUE(ReadProcStartTime(pid, &start_time));
    data["pid_start"] = Json::UInt64(start_time);
    return data;
  }

  std::string user_;
};

TEST_F(TaskControlCallTest, AFinishedTaskThatListHandsOverIsKeptInTheHistory) {
  Json::Value data = e2e::StartRecord("TORQ.Brackenmoor.CopyMove");
  data["errors"][0]["code"] = 402;
  data["errors"][0]["path"] = "/share/secret.bin";
  const std::string id = FinishedTaskFor(user_, data, 91);
  // Read after the task finished and before list is called; the history entry's ended time must
  // not lie before it. Both count whole seconds, so equality is allowed.
  const long before = static_cast<long>(time(nullptr));

  const Json::Value listed = DataOf(CallArgs(1, "list"));
  ASSERT_EQ(1u, listed["tasks"].size());
  EXPECT_EQ(0u, DataOf(CallArgs(1, "list"))["total"].asUInt()) << "handed over once";

  const Json::Value history = DataOf(Control("history"));
  EXPECT_EQ(1u, history["total"].asUInt());
  ASSERT_EQ(1u, history["tasks"].size());
  const Json::Value& kept = history["tasks"][0];
  EXPECT_EQ(id, kept["taskid"].asString());
  EXPECT_EQ(listed["tasks"][0]["crtime"], kept["crtime"]);
  EXPECT_GE(kept["ended"].asInt64(), before);
  EXPECT_EQ(91, kept["progress"].asInt());
  // The complete record must come back unchanged, including the error entry with its path.
  EXPECT_EQ(data, kept["data"]);

  EXPECT_TRUE(DataOf(Control("dismiss", {"taskid=" + id})).isNull());
  EXPECT_EQ(0u, DataOf(Control("history"))["total"].asUInt());
}

TEST_F(TaskControlCallTest, ClearFinishedKeepsNothing) {
  FinishedTaskFor(user_, e2e::StartRecord("TORQ.Brackenmoor.CopyMove"), 100);
  // No list call comes before this one, so the task is cleared without having been handed over,
  // and only a handed-over task goes into the history.
  ExpectSuccess(Call(CallArgs(1, "clear_finished")));
  EXPECT_EQ(0u, DataOf(CallArgs(1, "list"))["total"].asUInt());
  const Json::Value history = DataOf(Control("history"));
  EXPECT_EQ(0u, history["total"].asUInt());
  // Runs after the history call, so it also shows that reading an empty history creates no
  // database file.
  EXPECT_EQ(-1, access((task_root_ + "/" + user_ + "/history.db").c_str(), F_OK)) << "nothing to keep, nothing made";
}

TEST_F(TaskControlCallTest, CancelEndsARunningWorkerAndWorkersSeeItGone) {
  SleepingChild worker;
  ASSERT_GT(worker.pid(), 0);
  const std::string id = CreateTaskFor(user_, WorkerRecord(worker.pid()));
  EXPECT_TRUE(DataOf(Control("workers", {"taskid=" + id}))[id].asBool());

  // Here taskid is a JSON array with one string, elsewhere in this test the bare identifier; both
  // forms must name the same task.
  const Json::Value cancelled = DataOf(Control("cancel", {"taskid=[\"" + id + "\"]"}));
  ASSERT_EQ(1u, cancelled["cancelled"].size());
  EXPECT_EQ(id, cancelled["cancelled"][0].asString());
  EXPECT_EQ(SIGTERM, worker.WaitForEnd(std::chrono::seconds(2)));
  EXPECT_FALSE(DataOf(Control("workers", {"taskid=" + id}))[id].asBool());
  // The worker has ended by now. Cancelling again still succeeds, but reports an empty list
  // because no signal was sent.
  EXPECT_EQ(0u, DataOf(Control("cancel", {"taskid=" + id}))["cancelled"].size()) << "nothing left to signal";
}

TEST_F(TaskControlCallTest, BadParametersAre120AndUnknownMethods1002) {
  // Both values parse as JSON but have the wrong type: a string where limit needs a number, a
  // number where taskid needs text.
  ExpectError(Call(Control("history", {"limit=\"ten\""})), 120);
  ExpectError(Call(Control("cancel", {"taskid=5"})), 120);
  // list belongs to the other API, so it is unknown under this one. The next call names an
  // existing method with version 2 instead of 1, which has its own code, 1003.
  ExpectError(Call(Control("list")), 1002);
  ExpectError(Call(CallArgs(2, "history", kTaskControl)), 1003);
}

// The module runs as the login user: a record naming another user's
// process, with its true start time, gets no signal through.
TEST_F(TaskControlCallTest, NoUserCancelsTheProcessOfAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Locals are destroyed in reverse order, so the two children declared further down go before the
  // accounts they run as.
  const TestUser alice("tctla");
  const TestUser bob("tctlb");
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(bob.ok());
  if (!RunnableBy(alice.identity())) GTEST_SKIP() << "the build tree is not readable for " << alice.name();
  SleepingChild bobs_process(bob.identity());
  SleepingChild alices_process(alice.identity());
  ASSERT_GT(bobs_process.pid(), 0);
  ASSERT_GT(alices_process.pid(), 0);
  // The forged record lies in Alice's own store, where she may write, so finding the task succeeds
  // and only the signal to Bob's process can be refused.
  const std::string forged = CreateTaskFor(alice.name(), WorkerRecord(bobs_process.pid()));
  const std::string own = CreateTaskFor(alice.name(), WorkerRecord(alices_process.pid()));

  // Asked in two ways: first by root naming Alice with --user, then by a process that runs as
  // Alice. A refusal is no error, but a success with nothing in cancelled.
  const Json::Value refused = DataOf(AsUser(Control("cancel", {"taskid=" + forged}), alice.name()));
  EXPECT_EQ(0u, refused["cancelled"].size());
  // Here -1 means that the process was still running when the 200 ms were over.
  EXPECT_EQ(-1, bobs_process.WaitForEnd(std::chrono::milliseconds(200)));
  const Json::Value from_alice = DataOf(Control("cancel", {"taskid=" + forged}), alice.identity());
  EXPECT_EQ(0u, from_alice["cancelled"].size());
  EXPECT_EQ(-1, bobs_process.WaitForEnd(std::chrono::milliseconds(200)));

  // The counterpart to the refusals: the same request on Alice's own process works, so the empty
  // lists above come from the owner of the process and not from a broken setup.
  const Json::Value allowed = DataOf(AsUser(Control("cancel", {"taskid=" + own}), alice.name()));
  EXPECT_EQ(1u, allowed["cancelled"].size());
  EXPECT_EQ(SIGTERM, alices_process.WaitForEnd(std::chrono::seconds(2)));
  // Bob's own store does not hold Alice's task.
  EXPECT_EQ(0u, DataOf(AsUser(Control("cancel", {"taskid=" + own}), bob.name()))["cancelled"].size());
}

}  // namespace
}  // namespace host
}  // namespace torq
