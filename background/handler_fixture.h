// Runs the background handler against the fake platform.
#ifndef TORQ_BACKGROUND_HANDLER_FIXTURE_H_
#define TORQ_BACKGROUND_HANDLER_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "background/background_handler.h"
#include "testsupport/fake_platform.h"

namespace Brackenmoor {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  // Every handle the store hands out is deleted exactly once, on every path.
  void TearDown() override {
    EXPECT_EQ(fake::State().handles_created, fake::State().handles_deleted);
  }

  TORQ::APIResponse Call(const std::string& method, const Json::Value& params, int version = 1) {
    TORQ::APIRequest request(version, method, "alice", params);
    TORQ::APIResponse response;
    BrackenmoorBackgroundHandler handler(&request, &response);
    handler.Run();
    return response;
  }

  // A usable data record for API `api`.
  static Json::Value Record(const std::string& api = "TORQ.Brackenmoor.CopyMove") {
    Json::Value data(Json::objectValue);
    data["api"] = api;
    data["method"] = "start";
    data["version"] = 1;
    return data;
  }

  // The "taskid" of each record of a "list" answer, in order.
  static std::vector<std::string> ListedIds(const TORQ::APIResponse& response) {
    std::vector<std::string> ids;
    for (const Json::Value& record : response.value()["tasks"]) ids.push_back(record["taskid"].asString());
    return ids;
  }
};

}  // namespace Brackenmoor

#endif  // TORQ_BACKGROUND_HANDLER_FIXTURE_H_
