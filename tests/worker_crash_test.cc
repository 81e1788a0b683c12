// A real copy worker killed in the middle of its work: its task stays
// listed, running, with the progress it had, and "clear_finished" takes it
// once the worker is gone, never before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "liveness/zorva_proc.h"
#include "taskstore/kel_task.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::CallTest;
using e2e::ReplyOf;

// Kills the worker when a check fails before the test does.
class WorkerGuard {
 public:
  ~WorkerGuard() {
    // Zero means that no worker is watched; kill with pid 0 would signal the test's whole process
    // group.
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void Watch(pid_t pid) { pid_ = pid; }

 private:
  pid_t pid_ = 0;
};

class WorkerCrashTest : public CallTest {
 protected:
  void SetUp() override {
    // The base class sets up the private task root first, before a test opens a store in this
    // process.
    CallTest::SetUp();
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
    ASSERT_FALSE(files_.path().empty());
  }

  // Opens the store anew on each call, so a poll sees what the worker has written since. A task
  // that is not there gives a null value instead of a failure.
  Json::Value Data(const std::string& id) const {
    const KEL::TaskMgr store(user_.c_str());
    std::unique_ptr<KEL::Task> task(store.getTask(id.c_str()));
    return task ? task->getProperty("data") : Json::Value();
  }

  // Asks the program itself, unlike Data, which reads the store directly.
  Json::Value List() {
    const Json::Value reply = ReplyOf(Call(CallArgs(1, "list")));
    EXPECT_EQ(Json::Value(true), reply["success"]);
    return reply["data"];
  }

  // Each entry becomes its own "--param" pair, so {"taskid=7"} adds "--param taskid=7". Only the
  // success of the call is checked here; what was removed shows in a later List.
  void Clear(const std::vector<std::string>& params) {
    std::vector<std::string> argv = CallArgs(1, "clear_finished");
    for (const std::string& param : params) argv.insert(argv.end(), {"--param", param});
    EXPECT_EQ(Json::Value(true), ReplyOf(Call(argv))["success"]);
  }

  std::string user_;
  torq::test::TempDir files_;
};

TEST_F(WorkerCrashTest, AKilledCopyWorkersTaskStaysUntilItIsCleared) {
  const std::string source = files_.path() + "/big.bin";
  // The file has 4 << 20 = 4194304 bytes; together with the bandwidth limit below, this leaves
  // time to catch the copy between its first progress and its end.
  ASSERT_TRUE(torq::test::WriteFile(source, std::string(4 << 20, 'x')));
  const torq::test::RunResult started = Call({TORQ_COPY_BIN, "--bwlimit", "512K", source, files_.path() + "/copy"});
  ASSERT_EQ(0, started.exit_code) << started.err;
  // The first line of output is the task identifier.
  const std::string id = started.out.substr(0, started.out.find('\n'));

  WorkerGuard guard;
  pid_t worker = 0;
  // Polls every 20 ms for up to 20 seconds. A null record reads as size 0, so a task not yet
  // written counts as no progress, and `worker` stays 0 if the time runs out.
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    const Json::Value data = Data(id);
    if (data["processed_size"].asUInt64() > 0) {
      worker = data["pid"].asInt();
      break;
    }
  }
  ASSERT_GT(worker, 0) << "the worker never reported progress";
  guard.Watch(worker);
  // Both forms are tried on the running task, the general one and the one that names it, and
  // neither may remove it.
  Clear({});
  Clear({"taskid=" + id});
  ASSERT_EQ(1u, List()["total"].asUInt()) << "a running copy was cleared";

  ASSERT_EQ(0, kill(worker, SIGKILL));
  // The signal takes effect asynchronously, so the test waits up to 10 seconds for the process to
  // be gone before it looks at the list.
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && ZORVAProcAlive(worker) != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(0, ZORVAProcAlive(worker));
  const Json::Value listed = List();
  ASSERT_EQ(1u, listed["total"].asUInt());
  const Json::Value& task = listed["tasks"][0];
  EXPECT_EQ(id, task["taskid"].asString());
  // Comparing with a JSON false also rejects a missing member, which would be null.
  EXPECT_EQ(Json::Value(false), task["finished"]) << "a killed worker ended nothing";
  EXPECT_GT(task["processed_size"].asUInt64(), 0u);
  // Staying strictly below the total shows that the kill came before the copy was complete.
  EXPECT_LT(task["processed_size"].asUInt64(), task["total"].asUInt64());

  // The same call that spared the running task must now take it; only the worker's death lies
  // between.
  Clear({});
  EXPECT_EQ(0u, List()["total"].asUInt()) << "the task of a dead worker stays";
}

}  // namespace
}  // namespace host
}  // namespace torq
