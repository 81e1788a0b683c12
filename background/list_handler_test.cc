/*
 * Fills the fake store with tasks, calls "list" and checks the answer together with the calls the
 * store received. The tests follow the handler's path: parameters are read first, then tasks are
 * selected by identifier and data record, sorted, cut to a page and turned into records, and each
 * reported task is offered for disposal. Data records are read once for selection and again for
 * the page, which some tests use to change a task in between.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "background/handler_fixture.h"

namespace Brackenmoor {
namespace {

using Ids = std::vector<std::string>;

class ListTest : public HandlerTest {
 protected:
  TORQ::APIResponse List(const Json::Value& params = Json::Value(Json::objectValue)) {
    return Call("list", params);
  }
  static Json::Value Params(const std::string& name, const Json::Value& value) {
    Json::Value params(Json::objectValue);
    params[name] = value;
    return params;
  }
  // Tasks "Brackenmoor_0" ... in creation order, all usable and running.
  void AddTasks(int count) {
    for (int i = 0; i < count; ++i) {
      // Creation times rise with the number, so the default order is 0, 1, 2 and so on.
      fake::State().AddTask("Brackenmoor_" + std::to_string(i), 100 + i, false, Record());
    }
  }
};

// "Brackenmoor" and "BrackenmoorXabc" are left out because the underscore belongs to the prefix,
// and "sharemov" because it is one letter short. The share move prefix has no separator, so
// "sharemove1" passes when asked for.
TEST_F(ListTest, SelectsByPrefixIgnoringCaseOverItsWholeLength) {
  for (const char* id : {"Brackenmoor_a", "brackenmoor_b", "BRACKENMOOR_c", "Brackenmoor",
                         "BrackenmoorXabc", "sharemove1", "SHAREMOVE2", "sharemov", "other"}) {
    fake::State().AddTask(id, 1, false, Record());
  }
  struct Case {
    bool sharemove;
    Ids listed;
  };
  for (const Case& c : {Case{false, {"BRACKENMOOR_c", "Brackenmoor_a", "brackenmoor_b"}},
                        Case{true, {"BRACKENMOOR_c", "Brackenmoor_a", "SHAREMOVE2", "brackenmoor_b",
                                    "sharemove1"}}}) {
    SCOPED_TRACE(c.sharemove);
    // The tasks stay for the second case, so the fetch log is emptied to count one call only.
    fake::State().fetched.clear();
    TORQ::APIResponse response = List(Params("is_list_sharemove", c.sharemove));
    EXPECT_EQ(ListedIds(response), c.listed);
    // The prefix is tested on the identifier alone, before getTask, which spares a fetch for tasks
    // that cannot be listed.
    EXPECT_EQ(fake::State().fetched.size(), c.listed.size()) << "other identifiers are not fetched";
  }
}

TEST_F(ListTest, KeepsOnlyObjectRecordsWithApiMethodAndVersion) {
  Json::Value no_api = Record();
  no_api.removeMember("api");
  Json::Value no_method = Record();
  no_method.removeMember("method");
  Json::Value no_version = Record();
  no_version.removeMember("version");
  // Selection asks whether the three members exist, not what they hold, so this record passes with
  // three nulls.
  Json::Value null_members = Record();
  null_members["api"] = Json::Value();
  null_members["method"] = Json::Value();
  null_members["version"] = Json::Value();
  fake::State().AddTask("Brackenmoor_null", 1, false, Json::Value());
  fake::State().AddTask("Brackenmoor_array", 2, false, Json::Value(Json::arrayValue));
  fake::State().AddTask("Brackenmoor_string", 3, false, Json::Value("text"));
  fake::State().AddTaskWithoutData("Brackenmoor_none", 4, false);
  fake::State().AddTask("Brackenmoor_no_api", 5, false, no_api);
  fake::State().AddTask("Brackenmoor_no_method", 6, false, no_method);
  fake::State().AddTask("Brackenmoor_no_version", 7, false, no_version);
  fake::State().AddTask("Brackenmoor_null_members", 8, false, null_members);
  fake::State().AddTask("Brackenmoor_ok", 9, false, Record());
  TORQ::APIResponse response = List();
  EXPECT_EQ(ListedIds(response), (Ids{"Brackenmoor_null_members", "Brackenmoor_ok"}));
  // Unselected tasks are dropped before positions are counted and do not add to the total.
  EXPECT_EQ(response.value()["total"], 2u);
}

TEST_F(ListTest, HidesVfsTasksUnlessAskedFor) {
  const struct {
    const char* id;
    Json::Value mark;  // null: no "is_vfs" member
  } tasks[] = {{"Brackenmoor_plain", Json::Value()},  {"Brackenmoor_true", true},
               {"Brackenmoor_false", false},          {"Brackenmoor_one", 1},
               {"Brackenmoor_zero", 0},               {"Brackenmoor_text", "yes"},
               {"Brackenmoor_array", Json::arrayValue}};
  int created = 1;
  for (const auto& task : tasks) {
    Json::Value data = Record();
    // A null mark would itself be a member, so the plain task must not get one.
    if (!task.mark.isNull()) data["is_vfs"] = task.mark;
    fake::State().AddTask(task.id, created++, false, data);
  }
  // A mark that is no boolean hides its task rather than failing the listing.
  EXPECT_EQ(ListedIds(List()), (Ids{"Brackenmoor_plain", "Brackenmoor_false", "Brackenmoor_zero"}));
  EXPECT_EQ(ListedIds(List(Params("is_vfs", false))),
            (Ids{"Brackenmoor_plain", "Brackenmoor_false", "Brackenmoor_zero"}));
  // With "is_vfs" set, the marks are not looked at, so even the unreadable ones are listed.
  EXPECT_EQ(ListedIds(List(Params("is_vfs", true))).size(), 7u);
  EXPECT_EQ(ListedIds(List(Params("is_vfs", 1))).size(), 7u) << "a number reads as a boolean";
}

// "TORQ.A.More" is longer than a filter entry and "TORQ." is shorter; neither matches, so the
// comparison covers the whole name. An "api" that is a number or an array matches no entry.
TEST_F(ListTest, FiltersByWholeApiNameIgnoringCase) {
  const struct {
    const char* id;
    Json::Value api;
  } tasks[] = {{"Brackenmoor_1", "TORQ.A"},       {"Brackenmoor_2", "torq.b"},
               {"Brackenmoor_3", "TORQ.A.More"},  {"Brackenmoor_4", "TORQ."},
               {"Brackenmoor_5", "TORQ.C"},       {"Brackenmoor_6", 5},
               {"Brackenmoor_7", Json::arrayValue}};
  int created = 1;
  for (const auto& task : tasks) {
    Json::Value data = Record();
    data["api"] = task.api;
    fake::State().AddTask(task.id, created++, false, data);
  }
  // Blanks around the names are dropped when the text is split at commas.
  EXPECT_EQ(ListedIds(List(Params("api_filter", " torq.a , TORQ.B"))),
            (Ids{"Brackenmoor_1", "Brackenmoor_2"}));
  Json::Value filter(Json::arrayValue);
  filter.append("torq.c");
  EXPECT_EQ(ListedIds(List(Params("api_filter", filter))), (Ids{"Brackenmoor_5"}));
  TORQ::APIResponse unfiltered = List(Params("api_filter", ""));
  ASSERT_EQ(ListedIds(unfiltered).size(), 7u) << "without a filter any api is copied";
  // Index 5 is "Brackenmoor_6", whose number reaches the answer unchanged.
  EXPECT_EQ(unfiltered.value()["tasks"][5]["api"], 5);
}

// Compared as C strings, the one-byte filter would equal the empty name, and "TORQ.A", NUL, "X"
// would equal "torq.a". The lengths passed to std::string keep the bytes after the NUL.
TEST_F(ListTest, FilterComparesWholeStringsPastEmbeddedNulBytes) {
  Json::Value empty_api = Record();
  empty_api["api"] = "";
  Json::Value longer_api = Record();
  longer_api["api"] = std::string("TORQ.A\0X", 8);
  fake::State().AddTask("Brackenmoor_empty", 1, false, empty_api);
  fake::State().AddTask("Brackenmoor_longer", 2, false, longer_api);
  // A lone NUL is still a filter entry: were it dropped as blank, the filter would be empty and
  // both tasks would be listed.
  EXPECT_EQ(ListedIds(List(Params("api_filter", std::string("\0", 1)))), Ids{});
  EXPECT_EQ(ListedIds(List(Params("api_filter", "torq.a"))), Ids{});
  EXPECT_EQ(ListedIds(List(Params("api_filter", std::string("torq.a\0x", 8)))),
            (Ids{"Brackenmoor_longer"}));
}

TEST_F(ListTest, OrdersByCreationTimeOrFinishedStateInEitherDirection) {
  // Creation times are signed 32-bit: 2^31 + 5 counts as negative.
  fake::State().AddTask("Brackenmoor_old_done", 10, true, Record());
  fake::State().AddTask("Brackenmoor_new_done", 40, true, Record());
  fake::State().AddTask("Brackenmoor_mid_running", 20, false, Record());
  fake::State().AddTask("Brackenmoor_new_running", 30, false, Record());
  fake::State().AddTask("Brackenmoor_negative", (int64_t{1} << 31) + 5, false, Record());
  const Ids by_time = {"Brackenmoor_negative", "Brackenmoor_old_done", "Brackenmoor_mid_running",
                       "Brackenmoor_new_running", "Brackenmoor_new_done"};
  const Ids by_time_desc(by_time.rbegin(), by_time.rend());
  // Creation time orders the tasks inside each group: 10 before 40 among the finished, then the
  // negative time, 20 and 30.
  const Ids finished_first = {"Brackenmoor_old_done", "Brackenmoor_new_done", "Brackenmoor_negative",
                              "Brackenmoor_mid_running", "Brackenmoor_new_running"};
  // Descending reverses the complete order, so running tasks come first and the newest leads each
  // group.
  const Ids finished_desc(finished_first.rbegin(), finished_first.rend());
  // Letter case is ignored for the direction but not for the sort key: "aSc" is ascending, while
  // "Finished" falls back to creation time, as unknown keys do. A direction other than "asc", the
  // empty one included, means descending.
  const struct {
    Json::Value sort_by;  // null: absent
    Json::Value direction;
    Ids order;
  } cases[] = {
      {Json::Value(), Json::Value(), by_time},  {"crtime", "asc", by_time},
      {"crtime", "ASC", by_time},               {"crtime", "aSc", by_time},
      {"crtime", "desc", by_time_desc},         {"crtime", "", by_time_desc},
      {"whatever", "up", by_time_desc},         {"finished", "asc", finished_first},
      {"finished", "DESC", finished_desc},      {"Finished", "asc", by_time},
      {"FINISHED", "asc", by_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort_by.toStyledString() + c.direction.toStyledString());
    Json::Value params(Json::objectValue);
    if (!c.sort_by.isNull()) params["sort_by"] = c.sort_by;
    if (!c.direction.isNull()) params["sort_direction"] = c.direction;
    EXPECT_EQ(ListedIds(List(params)), c.order);
  }
}

TEST_F(ListTest, PageWindowCountsEveryListableTask) {
  AddTasks(7);
  // Its record is a string, so it is dropped at selection and the total stays 7.
  fake::State().AddTask("Brackenmoor_z_unusable", 1, false, Json::Value("x"));
  // Positions count from 1. Offset 2 with limit 3 ends the window at 5, so positions 3 to 5 are
  // reported, which are tasks 2 to 4. Limit 0 means no limit. With offset 5 and the largest limit,
  // a wrapped sum would be 4 and the page empty; the end stops at 2^64 - 1 instead, and tasks 5
  // and 6 appear.
  const struct {
    Json::Value offset;  // null: absent
    Json::Value limit;
    Ids page;
  } cases[] = {
      {2, 3, {"Brackenmoor_2", "Brackenmoor_3", "Brackenmoor_4"}},
      {2, 0, {"Brackenmoor_2", "Brackenmoor_3", "Brackenmoor_4", "Brackenmoor_5", "Brackenmoor_6"}},
      {Json::Value(), 2, {"Brackenmoor_0", "Brackenmoor_1"}},
      {7, 3, {}},
      {100, Json::Value(), {}},
      // The window end must not wrap around.
      {5, Json::Value::UInt64(UINT64_MAX), {"Brackenmoor_5", "Brackenmoor_6"}},
      {Json::Value::UInt64(UINT64_MAX), Json::Value::UInt64(UINT64_MAX), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.toStyledString() + c.limit.toStyledString());
    Json::Value params(Json::objectValue);
    if (!c.offset.isNull()) params["offset"] = c.offset;
    if (!c.limit.isNull()) params["limit"] = c.limit;
    TORQ::APIResponse response = List(params);
    EXPECT_EQ(ListedIds(response), c.page);
    EXPECT_EQ(response.value()["total"], 7u);
    // The answer holds the offset as an unsigned int, so the largest 64-bit offset comes back as
    // 4294967295.
    EXPECT_EQ(response.value()["offset"],
              static_cast<unsigned>(c.offset.isNull() ? 0 : c.offset.asUInt64()));
  }
}

TEST_F(ListTest, EmptySelectionAnswersAnEmptyList) {
  fake::State().AddTask("other_1", 1, false, Record());
  TORQ::APIResponse response = List(Params("offset", 4));
  EXPECT_EQ(response.code(), 0);
  EXPECT_EQ(response.value()["total"], 0u);
  EXPECT_EQ(response.value()["offset"], 4u);
  // Clients get an empty array here, not null, because the page's records start out as one.
  EXPECT_TRUE(response.value()["tasks"].isArray());
  EXPECT_EQ(response.value()["tasks"].size(), 0u);
}

// Queued reads are served after selection has used the normal record. Task 0 takes position 1,
// task 1 none, task 2 position 2 and task 3 position 3, past the limit of 2. Hence the total is 3
// with a single record.
TEST_F(ListTest, RecordsAreReadAgainForThePage) {
  AddTasks(4);
  Json::Value lost_api = Record();
  lost_api.removeMember("api");
  // Task 1 becomes unusable after selection: no position at all.
  fake::State().tasks["Brackenmoor_1"].data_reads.push_back(Json::Value());
  // Task 2 loses "api": it takes a position but gets no record.
  fake::State().tasks["Brackenmoor_2"].data_reads.push_back(lost_api);
  TORQ::APIResponse response = List(Params("limit", 2));
  EXPECT_EQ(ListedIds(response), (Ids{"Brackenmoor_0"}));
  EXPECT_EQ(response.value()["total"], 3u);
  // Disposal follows the reported record, so task 2, which has a position but no record, is not
  // offered.
  ASSERT_EQ(fake::State().remove_finished_calls.size(), 1u);
  EXPECT_EQ(fake::State().remove_finished_calls[0].task_id, "Brackenmoor_0");
}

TEST_F(ListTest, ProgressFormKeyByKey) {
  Json::Value data = Record();
  data["params"]["sources"][0] = "/a";
  data["processed_size"] = 10;
  // Left out of the answer, because "processed_size" takes precedence when a record has both.
  data["processed_num"] = 3;
  data["total"] = 50;
  data["path"] = "/dest";
  data["processing_path"] = "/a/x";
  data["progress"] = 99;  // the record's own "progress" is never read
  data["is_vfs"] = false;
  // Background information sits in the record under the task's own identifier and is reported as
  // "background" only on request.
  data["Brackenmoor_run"] = "background info";
  fake::State().AddTask("Brackenmoor_run", 7, false, data);
  fake::State().tasks["Brackenmoor_run"].progress = 20.0;

  Json::Value expected(Json::objectValue);
  expected["api"] = "TORQ.Brackenmoor.CopyMove";
  expected["method"] = "start";
  expected["version"] = 1;
  expected["taskid"] = "Brackenmoor_run";
  // JsonCpp's equality compares number types too, so the unsigned suffix is needed to match what
  // the handler stores.
  expected["crtime"] = 7u;
  expected["params"] = data["params"];
  expected["finished"] = false;
  expected["progress"] = 20.0;
  expected["processed_size"] = 10;
  expected["total"] = 50;
  expected["path"] = "/dest";
  expected["processing_path"] = "/a/x";
  // Comparing whole objects also catches a member that should not be there, such as "is_vfs" or
  // "background".
  EXPECT_EQ(List().value()["tasks"][0], expected);

  expected["background"] = "background info";
  EXPECT_EQ(List(Params("bkg_info", true)).value()["tasks"][0], expected);
}

TEST_F(ListTest, ProgressFormOfFinishedAndSparseRecords) {
  Json::Value done_with_total = Record();
  done_with_total["processed_size"] = 10;
  done_with_total["total"] = 50;
  Json::Value done_without_total = Record();
  done_without_total["processed_num"] = 4;
  Json::Value bare = Record();
  fake::State().AddTask("Brackenmoor_1", 1, true, done_with_total);
  fake::State().AddTask("Brackenmoor_2", 2, true, done_without_total);
  fake::State().AddTask("Brackenmoor_3", 3, false, bare);
  const Json::Value tasks = List().value()["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["finished"], true);
  // A finished task reports its total, 50, in place of the 10 last recorded.
  EXPECT_EQ(tasks[0]["processed_size"], 50);
  // A missing total has two defaults: 0 as the processed amount of a finished task, and -1 as the
  // total itself.
  EXPECT_EQ(tasks[1]["processed_num"], 0);
  EXPECT_EQ(tasks[1]["total"], -1);
  EXPECT_EQ(tasks[2]["total"], -1);
  EXPECT_EQ(tasks[2]["progress"], 0.0);
  EXPECT_EQ(tasks[2]["finished"], false);
  // What the record lacks is left out of the answer, not sent as null.
  for (const char* absent : {"params", "processed_size", "processed_num", "path",
                             "processing_path", "background", "errors", "is_vfs"}) {
    EXPECT_FALSE(tasks[2].isMember(absent)) << absent;
  }
}

TEST_F(ListTest, ErrorsFormReportsFinishedWithTheErrors) {
  // The presence of "errors" selects this form, so an empty array and a null both count.
  for (const Json::Value& errors : {Json::Value(Json::arrayValue), Json::Value()}) {
    fake::Reset();
    Json::Value data = Record();
    data["errors"] = errors;
    data["processed_size"] = 1;
    data["total"] = 2;
    data["path"] = "/p";
    data["pid"] = 77;
    // The task itself is not finished; "finished" is true in the answer because of the errors
    // alone.
    fake::State().AddTask("Brackenmoor_e", 1, false, data);
    const Json::Value record = List().value()["tasks"][0];
    EXPECT_EQ(record["finished"], true);
    EXPECT_TRUE(record.isMember("errors"));
    EXPECT_EQ(record["errors"], errors);
    for (const char* absent : {"progress", "processed_size", "total", "path"}) {
      EXPECT_FALSE(record.isMember(absent)) << absent;
    }
    ASSERT_EQ(fake::State().remove_finished_calls.size(), 1u);
    // Disposal is asked for this form too, with the pid from the record.
    EXPECT_EQ(fake::State().remove_finished_calls[0].pid, 77);
  }
}

TEST_F(ListTest, DisposalIsAskedExactlyForReportedTasksWithTheirPid) {
  const struct {
    const char* id;
    Json::Value pid;  // null: no "pid" member
    // Text and 2^40 cannot be read as a 32-bit number and become -1, just like an absent pid,
    // while 12.0 is a whole number and is read as 12.
    int passed;
  } tasks[] = {{"Brackenmoor_0", 4321, 4321},
               {"Brackenmoor_1", Json::Value(), -1},
               {"Brackenmoor_2", "4321", -1},
               {"Brackenmoor_3", Json::Int64(1) << 40, -1},
               {"Brackenmoor_4", 12.0, 12},
               {"Brackenmoor_5", 1, 1}};
  int created = 1;
  for (const auto& task : tasks) {
    Json::Value data = Record();
    if (!task.pid.isNull()) data["pid"] = task.pid;
    fake::State().AddTask(task.id, created++, true, data);
  }
  Json::Value params(Json::objectValue);
  params["offset"] = 0;
  params["limit"] = 5;  // the last task is outside the page
  List(params);
  const auto& calls = fake::State().remove_finished_calls;
  // Stops the test on a wrong count, since the loop uses the same index for `tasks`.
  ASSERT_EQ(calls.size(), 5u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].task_id, tasks[i].id);
    EXPECT_EQ(calls[i].pid, tasks[i].passed) << tasks[i].id;
    EXPECT_TRUE(calls[i].wait);
  }
}

TEST_F(ListTest, UnreadableParameterAnswers120BeforeAnyTaskIsFetched) {
  AddTasks(2);
  // The values include near misses: "3" and "true" are text, -0.5 would become 0 if merely cut
  // off, and 1.8446744073709552e19 is 2^64, one above the largest limit.
  const struct {
    const char* name;
    Json::Value value;
  } bad[] = {{"sort_direction", 1},        {"sort_direction", Json::Value()},
             {"sort_by", Json::arrayValue}, {"is_vfs", "true"},
             {"bkg_info", Json::arrayValue}, {"is_list_sharemove", Json::objectValue},
             {"offset", -1},               {"offset", "3"},
             {"limit", -0.5},              {"limit", 1.8446744073709552e19},
             {"api_filter", 3},            {"api_filter", Json::Value()}};
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value.toStyledString());
    TORQ::APIResponse response = List(Params(c.name, c.value));
    EXPECT_EQ(response.code(), kErrorBadParameter);
    EXPECT_TRUE(response.value().isNull());
  }
  Json::Value mixed(Json::arrayValue);
  mixed.append("TORQ.A");
  // One entry that is not a string spoils the whole filter.
  mixed.append(5);
  EXPECT_EQ(List(Params("api_filter", mixed)).code(), kErrorBadParameter);
  // Holds over all the calls above, because parameters are read before the store is opened.
  EXPECT_TRUE(fake::State().fetched.empty());
  EXPECT_TRUE(fake::State().remove_finished_calls.empty());
}

TEST_F(ListTest, ConvertibleParametersKeepTheirJsonMeaning) {
  AddTasks(4);
  Json::Value params(Json::objectValue);
  // The boolean skips one task and the fraction is cut to two, which leaves tasks 1 and 2. Null is
  // accepted as false for a boolean parameter, although null is refused for "sort_direction" and
  // "api_filter".
  params["offset"] = true;  // 1
  params["limit"] = 2.7;    // 2
  params["is_list_sharemove"] = Json::Value();
  EXPECT_EQ(ListedIds(List(params)), (Ids{"Brackenmoor_1", "Brackenmoor_2"}));
}

TEST_F(ListTest, ExceptionFromTheStorePassesOutAndReleasesEveryHandle) {
  AddTasks(3);
  // The read fails during selection, when tasks 0 and 1 are already held in the selection and task
  // 2 by a local pointer. TearDown then checks that unwinding deleted all three handles.
  fake::State().tasks["Brackenmoor_2"].throw_on_read = true;
  EXPECT_THROW(List(), std::runtime_error);
}

}  // namespace
}  // namespace Brackenmoor
