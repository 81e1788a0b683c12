// The task control module's methods, against a real task store, history
// and worker processes of this test.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/api_request.h"
#include "liveness/zorva_proc.h"
#include "module/module_exports.h"
#include "taskstore/history.h"
#include "taskstore/task_writer.h"
#include "testsupport/sleeping_child.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"
#include "wfm/wfm.h"

namespace Brackenmoor {
namespace {

using torq::test::SleepingChild;

constexpr char kApi[] = "TORQ.Brackenmoor.TaskControl";
constexpr std::chrono::milliseconds kSignalWait{2000};
constexpr char kMethodHistory[] = "history";
constexpr char kMethodDismiss[] = "dismiss";
constexpr char kMethodCancel[] = "cancel";
constexpr char kMethodWorkers[] = "workers";

// The exported row of `method`, as the host finds it; null when none.
const TORQAPIMethodRow* RowOf(const std::string& method) {
  // The closing row has a null method too, and comparing a std::string with null is undefined, so
  // the null api must end the loop before the names are compared.
  for (const TORQAPIMethodRow* row = GetAPITable(); row->api != nullptr; ++row) {
    if (method == row->method) return row;
  }
  return nullptr;
}

// Starting from arrayValue makes an empty list come out as an empty array; a default Json::Value
// would be null instead.
Json::Value Ids(std::initializer_list<const char*> ids) {
  Json::Value array(Json::arrayValue);
  for (const char* id : ids) array.append(id);
  return array;
}

// The data record of a worker with that pid and start time.
Json::Value WorkerRecord(pid_t pid, uint64_t start_time) {
  Json::Value data = torq::test::SampleRecord(1, 4);
  data["pid"] = pid;
  // Stored as an unsigned integer because WorkerOf takes a start time only from an integral value;
  // the same digits as text count as no start time.
  data["pid_start"] = Json::UInt64(start_time);
  return data;
}

uint64_t StartTimeOf(pid_t pid) {
  uint64_t start_time = 0;
  // A fatal ASSERT needs a function returning void, so a failed read is only recorded here and the
  // caller goes on with 0.
  EXPECT_TRUE(ReadProcStartTime(pid, &start_time));
  return start_time;
}

// Runs each method through its exported row, as the host would, with the store and history under a
// root of the test's own. Tasks are written through writer_, while history records go in directly,
// so a test can set their end times.
class TaskControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(user_.empty());
    ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer_).ok());
  }

  // Without `params` the request carries a null value, which the handlers see as every parameter
  // being absent. A missing row fails the test but still returns a default response, so callers
  // must not take code 0 alone as proof that a method ran.
  TORQ::APIResponse Call(const std::string& method, const Json::Value& params = Json::Value()) {
    TORQ::APIRequest request(1, method, user_, params);
    TORQ::APIResponse response;
    const TORQAPIMethodRow* row = RowOf(method);
    if (row == nullptr) {
      ADD_FAILURE() << "no row for " << method;
      return response;
    }
    row->entry(&request, &response);
    return response;
  }

  std::string CreateTask(const Json::Value& data, bool finished = false) {
    std::string id;
    EXPECT_TRUE(writer_->CreateTask("Brackenmoor_", data, &id).ok());
    if (finished) {
      EXPECT_TRUE(writer_->Finish(id).ok());
    }
    return id;
  }

  // The creation time is set 10 seconds before the end, and the data is seeded with the end time
  // so that records differ. The ASSERT leaves only this helper, not the test that called it.
  void KeepInHistory(const std::string& id, int64_t ended) {
    KEL::FinishedTaskRecord record;
    record.task_id = id;
    record.created = ended - 10;
    record.ended = ended;
    record.progress = 100;
    record.data = torq::test::SampleRecord(static_cast<int>(ended), 4);
    ASSERT_TRUE(torq::test::KeepFinalRecords(user_, {record}).ok());
  }

  // Keeps the order of the reply, so callers can check sorting. An error reply has a null value,
  // which gives an empty list just as an empty history does.
  std::vector<std::string> HistoryIds(const Json::Value& params = Json::Value()) {
    return torq::test::Strings(IdsOf(Call(kMethodHistory, params).value()["tasks"]));
  }

  static Json::Value IdsOf(const Json::Value& records) {
    Json::Value ids(Json::arrayValue);
    for (const Json::Value& record : records) ids.append(record["taskid"]);
    return ids;
  }

  // Members are built in this order and destroyed in reverse, so the root exists before the writer
  // is opened in SetUp and outlives it.
  torq::test::ScopedTaskRoot root_;
  std::string user_ = torq::test::CurrentUserName();
  std::unique_ptr<KEL::TaskWriter> writer_;
};

TEST(TaskControlTables, PublishFourMethodsOfVersionOneEachWithItsOwnEntry) {
  const TORQAPIMethodRow* rows = GetAPITable();
  const TORQAPICheckRow* checks = GetAPICheckTable();
  // Compares addresses, not contents: the functions must hand out the exported arrays themselves.
  ASSERT_EQ(gTable, rows);
  ASSERT_EQ(gCheckTable, checks);
  const char* methods[] = {kMethodHistory, kMethodDismiss, kMethodCancel, kMethodWorkers};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(kApi, rows[i].api);
    EXPECT_EQ(1, rows[i].version);
    EXPECT_STREQ(methods[i], rows[i].method);
    // Each MethodEntry instance is a separate function, so two equal pointers would mean that two
    // rows name the same handler method.
    for (int j = 0; j < i; ++j) EXPECT_NE(rows[j].entry, rows[i].entry);
    EXPECT_STREQ(methods[i], checks[i].method);
    // The check gets a null request, so it has to accept without reading it.
    EXPECT_EQ(1, checks[i].check(nullptr));
  }
  EXPECT_EQ(nullptr, rows[4].api);
  EXPECT_EQ(nullptr, rows[4].entry);
  EXPECT_EQ(nullptr, checks[4].api);
}

// The row alone decides what runs: the request's method name is not read
// again.
TEST_F(TaskControlTest, ARowRunsItsOwnMethodWhateverTheRequestSays) {
  // The request says "cancel" but goes to the "history" row. Only the history reply has "total"; a
  // handler that dispatched on the request's name would answer with "cancelled".
  TORQ::APIRequest request(1, "cancel", user_, Json::Value());
  TORQ::APIResponse response;
  RowOf(kMethodHistory)->entry(&request, &response);
  EXPECT_EQ(0, response.code());
  EXPECT_TRUE(response.value().isMember("total")) << response.value().toStyledString();
}

TEST_F(TaskControlTest, UnreadableParametersAre120) {
  struct {
    const char* method;
    const char* name;
    Json::Value value;
  } const kCases[] = {
      {kMethodHistory, "offset", "2"},     {kMethodHistory, "limit", -1},
      {kMethodHistory, "offset", Ids({})}, {kMethodDismiss, "taskid", 7},
      {kMethodCancel, "taskid", Json::Value(Json::objectValue)},
      {kMethodWorkers, "taskid", Json::Value(Json::arrayValue).append(1)},
  };
  // The handlers read their parameters before they open the history or the store, so these cases
  // need no task or record. 120 is the value of kErrorBadParameter, and SetError leaves the reply
  // without a value.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    Json::Value params;
    params[c.name] = c.value;
    const TORQ::APIResponse response = Call(c.method, params);
    EXPECT_EQ(120, response.code());
    EXPECT_TRUE(response.value().isNull());
  }
}

TEST_F(TaskControlTest, HistoryOfAUserWithoutOneIsEmptyAndCreatesNothing) {
  const TORQ::APIResponse response = Call(kMethodHistory);
  EXPECT_EQ(0, response.code());
  Json::Value expected;
  // JsonCpp treats signed and unsigned numbers as different types when it compares values, so
  // these zeros must be unsigned like the ones the handler writes.
  expected["total"] = 0u;
  expected["offset"] = 0u;
  expected["tasks"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(expected, response.value());
  // Opening a history that does not exist gives kNotFound, which the handler turns into an empty
  // page; a mere read must not leave a history file behind.
  for (const std::string& name : torq::test::ListTree(root_.path())) {
    EXPECT_EQ(std::string::npos, name.find(KEL::kHistoryFileName)) << name;
  }
}

TEST_F(TaskControlTest, HistoryPagesNewestFirst) {
  KeepInHistory("Brackenmoor_a", 1800000000);
  KeepInHistory("Brackenmoor_b", 1800000001);
  KeepInHistory("Brackenmoor_c", 1800000002);
  // No limit is sent, so the handler passes its initial 0, and all three records are expected
  // back: a limit of 0 must keep meaning no limit.
  EXPECT_EQ((std::vector<std::string>{"Brackenmoor_c", "Brackenmoor_b", "Brackenmoor_a"}), HistoryIds());

  Json::Value window;
  // The offset counts from the newest record: 1 skips c, and the limit of 1 then takes b and
  // leaves out a. The total still tells the size of the whole history, 3.
  window["offset"] = 1;
  window["limit"] = 1;
  const TORQ::APIResponse response = Call(kMethodHistory, window);
  ASSERT_EQ(0, response.code());
  EXPECT_EQ(3u, response.value()["total"].asUInt());
  EXPECT_EQ(1u, response.value()["offset"].asUInt());
  ASSERT_EQ(1u, response.value()["tasks"].size());
  const Json::Value& record = response.value()["tasks"][0];
  EXPECT_EQ("Brackenmoor_b", record["taskid"].asString());
  // KeepInHistory sets the creation time 10 below the end time: 1800000001 - 10 = 1799999991.
  EXPECT_EQ(1799999991u, record["crtime"].asUInt());
  EXPECT_EQ(1800000001, record["ended"].asInt64());
  EXPECT_EQ(100, record["progress"].asInt());
  EXPECT_EQ(torq::test::SampleRecord(1800000001, 4), record["data"]);
  // The exact count makes a field added to HistoryRecord fail here until the test names it.
  EXPECT_EQ(5u, record.size());
}

TEST_F(TaskControlTest, DismissForgetsTheNamedTasksOrTheWholeHistory) {
  for (const char* id : {"Brackenmoor_a", "Brackenmoor_b", "Brackenmoor_c", "Brackenmoor_d"}) {
    // All four end at the same second, so the order expected below, d before b, also fixes how
    // ties are sorted: the record kept last comes first.
    KeepInHistory(id, 1800000000);
  }
  Json::Value params;
  // A list may also come as comma-separated text: blanks around an id are dropped and the empty
  // piece between the two commas is skipped, which leaves a and c to dismiss.
  params["taskid"] = " Brackenmoor_a ,,Brackenmoor_c";
  EXPECT_TRUE(Call(kMethodDismiss, params).value().isNull());
  EXPECT_EQ((std::vector<std::string>{"Brackenmoor_d", "Brackenmoor_b"}), HistoryIds());
  params["taskid"] = Ids({"Brackenmoor_b"});
  EXPECT_EQ(0, Call(kMethodDismiss, params).code());
  params["taskid"] = "";
  EXPECT_EQ(0, Call(kMethodDismiss, params).code());
  EXPECT_EQ(std::vector<std::string>{"Brackenmoor_d"}, HistoryIds());
  // With "taskid" absent, the handler calls DismissAll instead of Dismiss, so the last record goes
  // too.
  EXPECT_EQ(0, Call(kMethodDismiss).code());
  EXPECT_TRUE(HistoryIds().empty());
}

// A history that cannot be read or changed is never answered as an empty
// one or as dismissed: the panel would drop tasks that are still kept.
TEST_F(TaskControlTest, AHistoryThatFailsIsAnErrorReplyAndStaysAsItWas) {
  KeepInHistory("Brackenmoor_a", 1800000000);
  const std::string path = root_.path() + "/" + user_ + "/" + KEL::kHistoryFileName;
  // Adds write permission for the group, which makes opening the history fail with
  // kPermissionDenied; HistoryErrorCode maps that to the code expected below.
  ASSERT_EQ(0, chmod(path.c_str(), 0620)) << "open to the group: never trusted";
  Json::Value named;
  named["taskid"] = "Brackenmoor_a";
  for (const auto& [method, params] : {std::pair{kMethodHistory, Json::Value()}, std::pair{kMethodDismiss, named},
                                       std::pair{kMethodDismiss, Json::Value()}}) {
    SCOPED_TRACE(method);
    const TORQ::APIResponse response = Call(method, params);
    EXPECT_EQ(WFM_ERR_NOT_PERMITTED, response.code());
    EXPECT_TRUE(response.value().isNull());
  }
  // The mode must be restored before the history can be read again; finding the record then shows
  // that neither failed dismissal removed anything.
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  EXPECT_EQ(std::vector<std::string>{"Brackenmoor_a"}, HistoryIds());
}

TEST_F(TaskControlTest, CancelSignalsTheWorkerWhoseStartTimeMatches) {
  SleepingChild worker;
  ASSERT_GT(worker.pid(), 0);
  // The record holds the child's real pid and start time, the pair TerminateWorker compares with
  // /proc before it signals.
  const std::string id = CreateTask(WorkerRecord(worker.pid(), StartTimeOf(worker.pid())));
  Json::Value params;
  params["taskid"] = id;
  const TORQ::APIResponse response = Call(kMethodCancel, params);
  ASSERT_EQ(0, response.code());
  EXPECT_EQ(Ids({id.c_str()}), response.value()["cancelled"]);
  EXPECT_EQ(SIGTERM, worker.WaitForEnd(kSignalWait));
}

TEST_F(TaskControlTest, CancelSignalsNoProcessThatIsNotProvablyTheWorker) {
  SleepingChild other;
  ASSERT_GT(other.pid(), 0);
  const uint64_t start = StartTimeOf(other.pid());
  Json::Value without_start = WorkerRecord(other.pid(), start);
  without_start.removeMember("pid_start");
  Json::Value start_as_text = WorkerRecord(other.pid(), start);
  start_as_text["pid_start"] = std::to_string(start);
  // Every record here names the live child, so a wrong signal would be noticed. This one is off by
  // one in its start time, as if the pid had passed to another process; the next two count as
  // having no start time, and the last is refused because its task is finished.
  const std::string reused = CreateTask(WorkerRecord(other.pid(), start + 1));
  const std::string unrecorded = CreateTask(without_start);
  const std::string unreadable = CreateTask(start_as_text);
  const std::string finished = CreateTask(WorkerRecord(other.pid(), start), true);
  Json::Value params;
  params["taskid"] = Ids({reused.c_str(), unrecorded.c_str(), unreadable.c_str(), finished.c_str(), "Brackenmoor_no"});
  const TORQ::APIResponse response = Call(kMethodCancel, params);
  ASSERT_EQ(0, response.code());
  EXPECT_EQ(Json::Value(Json::arrayValue), response.value()["cancelled"]);
  // -1 means the child had not ended within the wait. This wait runs its full length when the test
  // passes, hence a shorter one than kSignalWait.
  EXPECT_EQ(-1, other.WaitForEnd(std::chrono::milliseconds(200))) << "a process that is not the worker was signalled";
  EXPECT_EQ(Json::Value(Json::arrayValue), Call(kMethodCancel).value()["cancelled"]) << "no task named";
}

TEST_F(TaskControlTest, WorkersTellWhichWorkersStillRun) {
  SleepingChild running;
  SleepingChild gone;
  ASSERT_GT(running.pid(), 0);
  ASSERT_GT(gone.pid(), 0);
  const uint64_t start = StartTimeOf(running.pid());
  // Must be read before Stop, since the process's entry in /proc goes away with it.
  const uint64_t gone_start = StartTimeOf(gone.pid());
  gone.Stop();
  Json::Value no_pid = torq::test::SampleRecord(1, 4);
  const std::string alive = CreateTask(WorkerRecord(running.pid(), start));
  // The pid is alive, but start + 1 differs from the start time read for it, so the recorded
  // worker counts as gone.
  const std::string reused = CreateTask(WorkerRecord(running.pid(), start + 1));
  const std::string ended = CreateTask(WorkerRecord(gone.pid(), gone_start));
  const std::string unknown_worker = CreateTask(no_pid);
  Json::Value params;
  // The last id is not in the store. Since the whole object is compared below, the reply must
  // leave that id out rather than answer false for it.
  params["taskid"] = alive + "," + reused + "," + ended + "," + unknown_worker + ",Brackenmoor_no";
  const TORQ::APIResponse response = Call(kMethodWorkers, params);
  ASSERT_EQ(0, response.code());
  Json::Value expected(Json::objectValue);
  expected[alive] = true;
  expected[reused] = false;
  expected[ended] = false;
  expected[unknown_worker] = true;  // never taken for stopped on a guess
  EXPECT_EQ(expected, response.value());
}

}  // namespace
}  // namespace Brackenmoor
