/*
 * Drives Dispatch against a loaded test module and compares the replies, mostly as serialized
 * text, so that their whole shape counts. The tests cover answers that succeed, failures and
 * refusals that the module causes, and requests that stop before any of its functions run.
 */
#include "host/dispatch.h"

#include <gtest/gtest.h>

#include "host/host_errors.h"
#include "host/reply.h"

namespace torq {
namespace host {
namespace {

// GoogleTest builds a new fixture for each test, so every test loads the module into a registry of
// its own.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, where a missing module would
    // otherwise show up as misleading lookup codes.
    ASSERT_TRUE(registry_.LoadModule(TORQ_TEST_GOOD_MODULE).ok());
  }

  Json::Value Call(int version, const std::string& method, const Json::Value& params = Json::Value(),
                   const std::string& user = "alice") {
    return Dispatch(registry_, "Test.Good", version, method, user, params);
  }

  ModuleRegistry registry_;
};

TEST_F(DispatchTest, TheEntryGetsTheRequestAndItsAnswerIsTheData) {
  Json::Value params(Json::objectValue);
  // An empty string is a value that was sent: has_value must be true, and no default may take its
  // place.
  params["value"] = Json::Value("");
  const Json::Value reply = Call(2, "echo", params, "bob");
  ASSERT_TRUE(IsSuccessReply(reply)) << WriteReply(reply);
  EXPECT_EQ(WriteReply(reply),
            "{\"success\":true,\"data\":{\"has_value\":true,\"method\":\"echo\",\"user\":\"bob\","
            "\"value\":\"\",\"version\":2}}");
}

TEST_F(DispatchTest, AnAbsentParameterIsAbsent) {
  // Call passes null params here, so the reply shows the fallback text, unlike the empty string
  // above, which is kept.
  const Json::Value reply = Call(1, "echo");
  EXPECT_FALSE(reply["data"]["has_value"].asBool());
  EXPECT_EQ(reply["data"]["value"], Json::Value("default"));
}

// throw, throw_int, silent and check_throws share the code 1000, because Dispatch folds a throw
// from either function and a missing answer into one outcome. twice expects its first answer, as
// APIResponse refuses later ones.
TEST_F(DispatchTest, OutcomesOfTheModuleBecomeTheReply) {
  const struct {
    const char* method;
    const char* user;
    const char* reply;
  } cases[] = {
      {"fail", "alice", "{\"success\":false,\"error\":{\"code\":120}}"},
      {"twice", "alice", "{\"success\":true,\"data\":\"first\"}"},
      {"throw", "alice", "{\"success\":false,\"error\":{\"code\":1000}}"},
      {"throw_int", "alice", "{\"success\":false,\"error\":{\"code\":1000}}"},
      {"silent", "alice", "{\"success\":false,\"error\":{\"code\":1000}}"},
      {"check_throws", "alice", "{\"success\":false,\"error\":{\"code\":1000}}"},
      {"deny", "alice", "{\"success\":false,\"error\":{\"code\":1005}}"},
      {"check_two", "alice", "{\"success\":false,\"error\":{\"code\":1005}}"},
      {"no_check", "alice", "{\"success\":false,\"error\":{\"code\":1005}}"},
      {"alice_only", "bob", "{\"success\":false,\"error\":{\"code\":1005}}"},
      {"ghost", "alice", "{\"success\":false,\"error\":{\"code\":1002}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteReply(Call(1, c.method, Json::Value(), c.user)), c.reply) << c.method;
  }
  // Counterpart of the row that refuses bob: the same method has to work for alice, or that
  // refusal would say nothing about the user.
  EXPECT_TRUE(IsSuccessReply(Call(1, "alice_only")));
}

TEST_F(DispatchTest, ParamsThatAreNoObjectAreAMalformedRequest) {
  EXPECT_EQ(WriteReply(Call(1, "echo", Json::Value(3))), "{\"success\":false,\"error\":{\"code\":1006}}");
  // An empty array is refused too, although it carries no parameters; null or an empty object is
  // the way to send none.
  EXPECT_EQ(WriteReply(Call(1, "echo", Json::Value(Json::arrayValue))),
            "{\"success\":false,\"error\":{\"code\":1006}}");
}

TEST_F(DispatchTest, LookupFailuresAreReplies) {
  EXPECT_EQ(WriteReply(Dispatch(registry_, "Test.None", 1, "echo", "alice", Json::Value())),
            "{\"success\":false,\"error\":{\"code\":1001}}");
  // The tests above call echo in versions 1 and 2, so version 7 must give 1003, not the 1002 of an
  // unknown method.
  EXPECT_EQ(WriteReply(Call(7, "echo")), "{\"success\":false,\"error\":{\"code\":1003}}");
}

}  // namespace
}  // namespace host
}  // namespace torq
