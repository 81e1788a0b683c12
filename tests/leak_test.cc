// `torq-webapi call` under valgrind on a store of a thousand tasks: no
// memory is definitely lost, whatever path a task takes through the methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/subprocess.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using e2e::CallTest;
using e2e::ReplyOf;

const char kValgrind[] = "/usr/bin/valgrind";
constexpr int kTasks = 1000;

class LeakTest : public CallTest {
 protected:
  void SetUp() override {
#ifdef TORQ_SANITIZED
    GTEST_SKIP() << "valgrind does not run programs built with the sanitizers";
#endif
    if (access(kValgrind, X_OK) != 0) GTEST_SKIP() << "no " << kValgrind;
    CallTest::SetUp();
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
  }

  // Every other task finished; the running ones name no worker, so that
  // they stay.
  void CreateTasks() {
    std::unique_ptr<KEL::TaskWriter> writer;
    ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer).ok());
    for (int i = 0; i < kTasks; ++i) {
      Json::Value data(Json::objectValue);
      data["api"] = "TORQ.Brackenmoor.CopyMove";
      data["method"] = "start";
      data["version"] = 1;
      data["total"] = 1000;
      data["processed_size"] = i;
      data["path"] = "/share/task/" + std::to_string(i);
      std::string id;
      ASSERT_TRUE(writer->CreateTask("Brackenmoor_", data, &id).ok());
      ASSERT_TRUE(writer->SetProgress(id, i % 100).ok());
      if (i % 2 == 0) {
        ASSERT_TRUE(writer->Finish(id).ok());
      }
    }
  }

  // The reply's data; the call ran under valgrind, which found nothing.
  Json::Value CallUnderValgrind(const std::string& method, const std::vector<std::string>& params) {
    std::vector<std::string> argv = {kValgrind, "--leak-check=full", "--error-exitcode=99",
                                     "--errors-for-leak-kinds=definite"};
    for (const std::string& word : CallArgs(1, method)) argv.push_back(word);
    for (const std::string& param : params) argv.insert(argv.end(), {"--param", param});
    // Valgrind runs the call many times slower than it runs alone: the
    // call's own deadline is not what this measures.
    argv.insert(argv.end(), {"--request-timeout", "600"});
    const torq::test::RunResult result = Call(argv);
    EXPECT_EQ(0, result.exit_code) << result.err;
    const size_t lost = result.err.find("definitely lost:");
    if (lost != std::string::npos) {
      EXPECT_EQ(0u, result.err.compare(lost, 26, "definitely lost: 0 bytes i")) << result.err;
    }
    const Json::Value reply = ReplyOf(result);
    EXPECT_EQ(Json::Value(true), reply["success"]) << result.out;
    return reply["data"];
  }

  std::string user_;
};

TEST_F(LeakTest, ListAndClearOfAThousandTasksLoseNoMemory) {
  CreateTasks();
  if (HasFatalFailure()) return;
  const Json::Value all = CallUnderValgrind("list", {"sort_direction=desc", "is_list_sharemove=true"});
  EXPECT_EQ(static_cast<unsigned>(kTasks), all["total"].asUInt());
  EXPECT_EQ(static_cast<unsigned>(kTasks), all["tasks"].size());
  const Json::Value page = CallUnderValgrind("list", {"limit=10", "offset=5", "sort_by=finished"});
  EXPECT_EQ(static_cast<unsigned>(kTasks) / 2, page["total"].asUInt()) << "the finished tasks were reported once";
  EXPECT_EQ(10u, page["tasks"].size());
  CallUnderValgrind("clear_finished", {});
  CallUnderValgrind("clear_finished", {"taskid=Brackenmoor_none,[not json"});
  EXPECT_EQ(0u, CallUnderValgrind("list", {"api_filter=x,y"})["total"].asUInt());
  EXPECT_EQ(static_cast<unsigned>(kTasks) / 2, CallUnderValgrind("list", {})["total"].asUInt())
      << "clearing takes only finished tasks and those of a dead worker";
}

}  // namespace
}  // namespace host
}  // namespace torq
