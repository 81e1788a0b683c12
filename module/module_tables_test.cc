/*
 * Checks the two exported tables row by row, and then calls the entry function through the table
 * as a host would. The table tests walk to the row with a null api and compare the versions and
 * methods in order, so adding or moving a row means changing the expected lists. The entry test
 * runs on a fake platform with shared state, which it resets before each scenario.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/fake_platform.h"
#include "host/api_request.h"
#include "module/module_exports.h"

namespace {

using Rows = std::vector<std::pair<int, std::string>>;
constexpr const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

TEST(ModuleTables, MethodTableHoldsSixRowsInOrderAndATerminator) {
  const TORQAPIMethodRow* row = GetAPITable();
  ASSERT_EQ(row, gTable);
  Rows rows;
  // The loop leaves row on the terminator, which the checks at the end then read.
  for (; row->api != nullptr; ++row) {
    EXPECT_STREQ(row->api, kApi);
    EXPECT_EQ(row->entry, gTable[0].entry) << "every row names the one entry function";
    rows.emplace_back(row->version, row->method);
  }
  EXPECT_EQ(rows, (Rows{{1, "list"}, {1, "clear_finished"}, {2, "list"},
                        {2, "clear_finished"}, {3, "list"}, {3, "clear_finished"}}));
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->entry, nullptr);
}

TEST(ModuleTables, CheckTableRunsVersionsDownwardsAndEveryCheckPasses) {
  const TORQAPICheckRow* row = GetAPICheckTable();
  ASSERT_EQ(row, gCheckTable);
  Rows rows;
  // Version 9 and method x match no row, which shows that the checks ignore what is asked.
  const TORQ::APIRequest request(9, "x", "nobody", Json::Value());
  for (; row->api != nullptr; ++row) {
    EXPECT_STREQ(row->api, kApi);
    EXPECT_EQ(row->check(&request), 1);
    EXPECT_EQ(row->check(nullptr), 1);
    EXPECT_EQ(row->reserved1, 0);
    EXPECT_EQ(row->reserved2, 0);
    rows.emplace_back(row->version, row->method);
  }
  EXPECT_EQ(rows, (Rows{{3, "list"}, {3, "clear_finished"}, {2, "list"},
                        {2, "clear_finished"}, {1, "list"}, {1, "clear_finished"}}));
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->check, nullptr);
  EXPECT_EQ(row->reserved1, 0);
  EXPECT_EQ(row->reserved2, 0);
}

TEST(ModuleTables, EntryRunsTheHandlerAndRestoresTheMaskWhenItThrows) {
  fake::Reset();
  fake::State().mask_to_save = 0077;
  fake::State().AddTask("Brackenmoor_1", 1, false, Json::Value());
  fake::State().tasks["Brackenmoor_1"].throw_on_read = true;
  TORQ::APIRequest request(3, "list", "alice", Json::Value());
  TORQ::APIResponse response;
  // Row 4 is version 3 of list, the same as the request.
  EXPECT_THROW(gTable[4].entry(&request, &response), std::runtime_error);
  EXPECT_EQ(fake::State().restored_masks, std::vector<unsigned>{0077});
  EXPECT_EQ(response.calls(), 0);

  // Also clears the recorded masks; otherwise 0077 would still be in the list compared at the end.
  fake::Reset();
  TORQ::APIRequest v1(1, "list", "alice", Json::Value());
  gTable[0].entry(&v1, &response);
  // The response is reused: the run that threw left its count at 0, so this call makes it 1.
  EXPECT_EQ(response.calls(), 1);
  EXPECT_EQ(response.code(), 0);
  EXPECT_EQ(fake::State().restored_masks, std::vector<unsigned>{0027});
}

}  // namespace
