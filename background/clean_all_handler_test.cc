/*
 * Fills the fake store with one task per situation, calls "clear_finished" and compares what is
 * left, fetched or removed. Finished tasks and those whose worker is dead go; a record that gives
 * no readable pid keeps its unfinished task.
 */
#include <string>
#include <vector>

#include "background/handler_fixture.h"

namespace Brackenmoor {
namespace {

using Ids = std::vector<std::string>;

constexpr int kLivePid = 500;
// Has no entry in the fake's `alive` table, and the tests rely on that reading as not alive.
constexpr int kDeadPid = 501;

class ClearTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fake::State().alive[kLivePid] = 1;
    AddRunning("Brackenmoor_live", kLivePid);
    AddRunning("Brackenmoor_dead", kDeadPid);
    fake::State().AddTask("Brackenmoor_done", 3, true, Record());
    fake::State().AddTaskWithoutData("Brackenmoor_done_bare", 4, true);
    fake::State().AddTask("Brackenmoor_null", 5, false, Json::Value());
    fake::State().AddTask("Brackenmoor_no_pid", 6, false, Record());
    fake::State().AddTask("Brackenmoor_array", 7, false, Json::Value(Json::arrayValue));
    // The text names the dead pid, but a string is not read as a number, so this task stays.
    AddRunning("Brackenmoor_text_pid", Json::Value("501"));
    // 2^40 does not fit in 32 bits and therefore counts as no pid.
    AddRunning("Brackenmoor_huge_pid", Json::Value(Json::Int64(1) << 40));
    fake::State().AddTask("sharemove_done", 10, true, Record());
    AddRunning("other_dead", kDeadPid);
  }

  void AddRunning(const std::string& id, const Json::Value& pid) {
    Json::Value data = Record();
    data["pid"] = pid;
    fake::State().AddTask(id, 1, false, data);
  }

  Ids Remaining() const {
    Ids ids;
    for (const auto& task : fake::State().tasks) ids.push_back(task.first);
    return ids;
  }

  // A null pointer leaves "taskid" out, which differs from passing a JSON null: the first means
  // every file manager task, the second is an error.
  TORQ::APIResponse Clear(const Json::Value* taskid) {
    Json::Value params(Json::objectValue);
    if (taskid) params["taskid"] = *taskid;
    return Call("clear_finished", params);
  }
};

TEST_F(ClearTest, WithoutTaskIdExaminesEveryFileManagerTask) {
  TORQ::APIResponse response = Clear(nullptr);
  EXPECT_EQ(response.code(), 0);
  EXPECT_TRUE(response.value().isNull());
  // Gone are the two finished tasks and "Brackenmoor_dead". "other_dead" and "sharemove_done"
  // would qualify too, but lie outside the prefix.
  EXPECT_EQ(Remaining(), (Ids{"Brackenmoor_array", "Brackenmoor_huge_pid", "Brackenmoor_live",
                              "Brackenmoor_no_pid", "Brackenmoor_null", "Brackenmoor_text_pid",
                              "other_dead", "sharemove_done"}));
  // Finished tasks are removed without a liveness question, so just the two readable pids appear.
  EXPECT_EQ(fake::State().liveness_asked, (std::vector<int>{kDeadPid, kLivePid}))
      << "unreadable pids count as absent and are never asked about";
}

TEST_F(ClearTest, NamedTasksAreExaminedWhateverTheirPrefix) {
  const struct {
    const char* name;
    Json::Value taskid;
    Ids removed;
  } cases[] = {
      {"empty names nothing", "", {}},
      {"blanks only", " , ,", {}},
      {"outside the prefix", "sharemove_done, other_dead", {"sharemove_done", "other_dead"}},
      {"unknown and twice",
       "nope,Brackenmoor_done,Brackenmoor_done",
       {"Brackenmoor_done"}},
      {"running tasks stay", "Brackenmoor_live,Brackenmoor_no_pid,Brackenmoor_null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refills the store and empties `removed`, so that a case does not see the removals of the one
    // before.
    SetUp();
    TORQ::APIResponse response = Clear(&c.taskid);
    EXPECT_EQ(response.code(), 0);
    EXPECT_TRUE(response.value().isNull());
    EXPECT_EQ(fake::State().removed, c.removed);
  }
}

TEST_F(ClearTest, NamedTaskTwiceIsFetchedTwice) {
  Json::Value ids(Json::arrayValue);
  ids.append("Brackenmoor_dead");
  ids.append("Brackenmoor_dead");
  Clear(&ids);
  // The list is not made unique: the second fetch comes after the removal, finds no task and is
  // skipped.
  EXPECT_EQ(fake::State().fetched, (Ids{"Brackenmoor_dead", "Brackenmoor_dead"}));
  EXPECT_EQ(fake::State().removed, (Ids{"Brackenmoor_dead"}));
}

TEST_F(ClearTest, UnreadableTaskIdAnswers120AndRemovesNothing) {
  Json::Value mixed(Json::arrayValue);
  mixed.append("Brackenmoor_done");
  // One entry that is not a string refuses the whole list, so the finished task named before it is
  // not even fetched.
  mixed.append(3);
  for (const Json::Value& taskid : {Json::Value(3), Json::Value(), Json::Value(Json::objectValue), mixed}) {
    SCOPED_TRACE(taskid.toStyledString());
    TORQ::APIResponse response = Clear(&taskid);
    EXPECT_EQ(response.code(), kErrorBadParameter);
    EXPECT_TRUE(response.value().isNull());
  }
  EXPECT_TRUE(fake::State().fetched.empty());
  EXPECT_TRUE(fake::State().removed.empty());
}

}  // namespace
}  // namespace Brackenmoor
