/*
 * Drives the handler through the fixture's Call and reads the fake platform's counters, to show
 * which method names reach a handler and that a refused call opens no task store.
 */
#include "background/background_handler.h"

#include "background/handler_fixture.h"

namespace Brackenmoor {
namespace {

using DispatchTest = HandlerTest;

TEST_F(DispatchTest, KnownMethodsReachTheirHandlersInEveryVersion) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    fake::Reset();
    // No task exists after the reset, yet "list" still answers with an object, while
    // "clear_finished" answers null.
    TORQ::APIResponse listed = Call("list", Json::Value(), version);
    EXPECT_EQ(listed.code(), 0);
    EXPECT_TRUE(listed.value().isObject()) << "list answers with its list response";
    TORQ::APIResponse cleared = Call("clear_finished", Json::Value(), version);
    EXPECT_EQ(cleared.code(), 0);
    EXPECT_TRUE(cleared.value().isNull());
    // One store for each of the two calls; the reset in each round keeps the count per version.
    EXPECT_EQ(fake::State().stores_opened, 2);
    EXPECT_EQ(fake::State().opened_user, "alice");
  }
}

TEST_F(DispatchTest, OtherMethodNamesAreUnknownAndTouchNothing) {
  fake::State().AddTask("Brackenmoor_1", 1, true, Record());
  // Wrong case, a trailing blank, a missing last letter and no name at all: only an exact, whole
  // match counts.
  for (const char* method : {"List", "list ", "lis", "clear_finishe", "CLEAR_FINISHED", ""}) {
    SCOPED_TRACE(method);
    TORQ::APIResponse response = Call(method, Json::Value());
    EXPECT_EQ(response.calls(), 1);
    EXPECT_EQ(response.code(), kErrorUnknownMethod);
    EXPECT_TRUE(response.value().isNull());
  }
  EXPECT_EQ(fake::State().stores_opened, 0);
  EXPECT_TRUE(fake::State().removed.empty());
}

TEST_F(DispatchTest, FailedSwitchRunsNoMethod) {
  fake::State().ugid_result = -1;
  fake::State().ugid_error_code = 401;
  TORQ::APIResponse response = Call("nonsense", Json::Value());
  // The unknown name would give 101 if dispatch ran, so 401 shows that it did not.
  EXPECT_EQ(response.code(), 401) << "no 101 is recorded when the method never runs";
  EXPECT_EQ(Call("list", Json::Value()).code(), 401);
  EXPECT_EQ(fake::State().stores_opened, 0);
}

}  // namespace
}  // namespace Brackenmoor
