// The handlers against the real task store, for what the fake cannot show:
// how the store compares identifier prefixes and in which order it hands
// the identifiers out. The fake's tests count handles; these do not.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "background/background_handler.h"
#include "host/api_request.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace Brackenmoor {
namespace {

using Ids = std::vector<std::string>;

constexpr char kRecord[] = R"({"api":"TORQ.Brackenmoor.CopyMove","method":"start","version":1})";

class RealStoreTest : public ::testing::Test {
 protected:
  // Tasks created in the same second, so that only the store's order of
  // identifiers decides the listing's.
  void WriteTasks(const Ids& ids, bool finished) {
    std::string sql = torq::test::kSchemaSql;
    for (const std::string& id : ids) {
      sql += "INSERT INTO task VALUES ('" + id + "', 1000, " + (finished ? "1" : "0") + ");";
      sql += "INSERT INTO task_property VALUES ('" + id + "', 'data', '" + kRecord + "');";
    }
    ASSERT_TRUE(torq::test::WriteStoreBySql(root_.path(), user_, sql));
  }

  TORQ::APIResponse Call(const std::string& method, const Json::Value& params) {
    TORQ::APIRequest request(1, method, user_, params);
    TORQ::APIResponse response;
    BrackenmoorBackgroundHandler handler(&request, &response);
    handler.Run();
    return response;
  }

  Ids StoredIds() {
    const std::string ids = torq::test::QuerySql(root_.StorePath(user_), "SELECT group_concat(id, ' ') FROM (SELECT id FROM task ORDER BY id)");
    return Split(ids);
  }

  static Ids Split(const std::string& text) {
    Ids parts;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = std::min(text.find(' ', start), text.size());
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  const std::string user_ = torq::test::CurrentUserName();
  torq::test::ScopedTaskRoot root_;
};

TEST_F(RealStoreTest, ListComparesPrefixesIgnoringAsciiCaseAndListsInByteOrder) {
  WriteTasks({"Brackenmoor_b", "brackenmoor_a", "BRACKENMOOR_c", "Brackenmoor_B", "BrackenmoorXd", "Brackenmoor",
              "sharemove1", "SHAREMOVE2", "sharemov_3"},
             false);
  Json::Value params(Json::objectValue);
  params["is_list_sharemove"] = true;
  const TORQ::APIResponse response = Call("list", params);
  ASSERT_EQ(0, response.code());
  Ids listed;
  for (const Json::Value& record : response.value()["tasks"]) listed.push_back(record["taskid"].asString());
  // '_' is a plain character, and upper case sorts before lower case.
  EXPECT_EQ(listed, (Ids{"BRACKENMOOR_c", "Brackenmoor_B", "Brackenmoor_b", "SHAREMOVE2", "brackenmoor_a",
                         "sharemove1"}));
}

TEST_F(RealStoreTest, ClearRemovesFinishedFileManagerTasksOfEveryCaseAndNoOthers) {
  WriteTasks({"Brackenmoor_a", "BRACKENMOOR_b", "bRaCkEnMoOr_c", "BrackenmoorXd", "Brackenmoo_e", "sharemove1"}, true);
  const TORQ::APIResponse response = Call("clear_finished", Json::Value(Json::objectValue));
  ASSERT_EQ(0, response.code());
  EXPECT_EQ(StoredIds(), (Ids{"Brackenmoo_e", "BrackenmoorXd", "sharemove1"}));
}

}  // namespace
}  // namespace Brackenmoor
