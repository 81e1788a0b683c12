/*
 * Drives the request handler base against fakes of the platform, mostly through whole requests.
 * ScriptedHandler runs a function from the test as its method, and RunRequest takes one such
 * handler from construction to destruction on the fixture's request and response. A test sets
 * fake::State() before the request, then reads the response's code, value and number of
 * hand-overs, and what the fakes recorded: users, log lines, restored masks. A test with several
 * requests calls fake::Reset() between them, and assigns a new response_ where the earlier
 * hand-over would spoil its count.
 */
#include "webapi/webfm_webapi.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "testsupport/fake_platform.h"

namespace Brackenmoor {
namespace {

// A handler whose method is whatever the test says.
class ScriptedHandler : public FileWebAPI {
 public:
  ScriptedHandler(TORQ::APIRequest* request, TORQ::APIResponse* response,
                  std::function<void(ScriptedHandler&)> method)
      : FileWebAPI(request, response), method_(std::move(method)) {}
  void Process() override {
    ++process_calls;
    method_(*this);
  }
  // Tells a method that ran from one that a failed switch skipped.
  int process_calls = 0;

 private:
  std::function<void(ScriptedHandler&)> method_;
};

class FileWebAPITest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  // Runs one request as the entry function does: construct, Run, destroy.
  int RunRequest(std::function<void(ScriptedHandler&)> method) {
    // Lives only inside this function, so its destructor, which restores the mask, has run by the
    // time the caller checks anything, also when the method throws.
    ScriptedHandler handler(&request_, &response_, std::move(method));
    handler.Run();
    return handler.process_calls;
  }

  TORQ::APIRequest request_{1, "list", "alice", Json::Value()};
  TORQ::APIResponse response_;
};

// Run hands over the outcome even if the method sets none, so the constructor's code 0 and null
// value become the answer.
TEST_F(FileWebAPITest, MethodThatStoresNothingAnswersSuccessWithNull) {
  EXPECT_EQ(RunRequest([](ScriptedHandler&) {}), 1);
  EXPECT_EQ(response_.calls(), 1);
  EXPECT_EQ(response_.code(), 0);
  EXPECT_TRUE(response_.value().isNull());
  EXPECT_EQ(fake::State().ugid_users, std::vector<std::string>{"alice"});
}

// Each setter replaces both code and value, so nothing of the earlier call survives: SetResponse
// after SetError(101) brings the code back to 0, and SetError(5) after a response turns the value
// into null.
TEST_F(FileWebAPITest, LastSetterWins) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHandler&)> method;
    int code;
    Json::Value value;
  };
  Json::Value answer(Json::objectValue);
  answer["total"] = 3;
  const std::vector<Case> cases = {
      {"error alone", [](ScriptedHandler& h) { h.SetError(101); }, 101, Json::Value()},
      {"error then response",
       [answer](ScriptedHandler& h) {
         h.SetError(101);
         // The captured copy is const inside this lambda and neither SetResponse overload takes a
         // const value, so a local copy is passed.
         Json::Value v = answer;
         h.SetResponse(v);
       },
       0, answer},
      {"response then error with value",
       [answer](ScriptedHandler& h) {
         Json::Value v = answer;
         h.SetResponse(v);
         Json::Value other("why");
         h.SetError(120, other);
       },
       120, Json::Value("why")},
      {"response then error without value",
       [answer](ScriptedHandler& h) {
         Json::Value v = answer;
         h.SetResponse(v);
         h.SetError(5);
       },
       5, Json::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    response_ = TORQ::APIResponse();
    RunRequest(c.method);
    EXPECT_EQ(response_.calls(), 1);
    EXPECT_EQ(response_.code(), c.code);
    EXPECT_EQ(response_.value(), c.value);
  }
}

TEST_F(FileWebAPITest, SettersCopyAndLeaveTheCallersValue) {
  Json::Value mine(Json::arrayValue);
  mine.append(1);
  RunRequest([&mine](ScriptedHandler& h) {
    h.SetResponse(mine);
    mine.append(2);  // changes after the call do not reach the outcome
  });
  ASSERT_EQ(response_.value().size(), 1u);
  EXPECT_EQ(mine.size(), 2u);
}

TEST_F(FileWebAPITest, FailedSwitchAnswersTheLibraryCodeAndLogsOnce) {
  fake::State().ugid_result = -1;
  fake::State().ugid_errno = EPERM;
  fake::State().ugid_error_code = 402;
  // The method would set 7; a result of 402 and zero calls show that Run returned before Process
  // and took the code from WfmLibGetErr.
  EXPECT_EQ(RunRequest([](ScriptedHandler& h) { h.SetError(7); }), 0);
  EXPECT_EQ(response_.calls(), 1);
  EXPECT_EQ(response_.code(), 402);
  EXPECT_TRUE(response_.value().isNull());
  ASSERT_EQ(fake::State().log_lines.size(), 1u);
  EXPECT_EQ(fake::State().log_priorities[0], LOG_ERR);
  // The text matches only if errno still holds the switch's EPERM when syslog expands "%m", which
  // is why Run saves and restores it around SetError.
  EXPECT_EQ(fake::State().log_lines[0],
            std::string("webfm_webapi:54 Failed to set UGID, ") + std::strerror(EPERM));
}

TEST_F(FileWebAPITest, SwitchResultZeroOrPositiveCountsAsSuccess) {
  for (int result : {0, 1}) {
    fake::Reset();
    fake::State().ugid_result = result;
    response_ = TORQ::APIResponse();
    EXPECT_EQ(RunRequest([](ScriptedHandler&) {}), 1);
    EXPECT_TRUE(fake::State().log_lines.empty());
  }
}

// The base's destructor restores the mask, so one mechanism covers a normal end, the early return
// after a failed switch and an exception thrown by the method. Each part uses a different mask, so
// a value left from the part before cannot pass.
TEST_F(FileWebAPITest, MaskRestoredOnEveryPath) {
  fake::State().mask_to_save = 0077;
  RunRequest([](ScriptedHandler&) {});
  EXPECT_EQ(fake::State().restored_masks, std::vector<unsigned>{0077});

  fake::Reset();
  fake::State().mask_to_save = 0002;
  fake::State().ugid_result = -1;
  RunRequest([](ScriptedHandler&) {});
  EXPECT_EQ(fake::State().restored_masks, std::vector<unsigned>{0002});

  fake::Reset();
  fake::State().mask_to_save = 0026;
  response_ = TORQ::APIResponse();
  EXPECT_THROW(RunRequest([](ScriptedHandler&) { throw std::runtime_error("library"); }),
               std::runtime_error);
  EXPECT_EQ(fake::State().restored_masks, std::vector<unsigned>{0026});
  EXPECT_EQ(response_.calls(), 0) << "an exception skips the hand-over";
}

TEST_F(FileWebAPITest, FileErrorHelpers) {
  ScriptedHandler handler(&request_, &response_, [](ScriptedHandler&) {});
  Json::Value target(Json::objectValue);
  target["keep"] = "me";
  target["code"] = "old";
  handler.ParseFileError("/a/b", 408, target);
  EXPECT_EQ(target["keep"], "me");
  EXPECT_EQ(target["code"], 408);
  EXPECT_EQ(target["path"], "/a/b");

  // Writing a member turns a null value into an object, so callers need not prepare the target.
  Json::Value from_null;
  handler.ParseFileError("/c", 1, from_null);
  EXPECT_TRUE(from_null.isObject());
  EXPECT_EQ(from_null.size(), 2u);

  // Two codes are in play: 400 is the answer's own code, 414 belongs to the one file record inside
  // the array.
  handler.SetFileError(400, "/x/y", 414);
  EXPECT_EQ(handler.GetError(), 400);
  handler.OutputResponse();
  const Json::Value& errors = response_.value();
  ASSERT_TRUE(errors.isArray());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], 414);
  EXPECT_EQ(errors[0]["path"], "/x/y");
  EXPECT_EQ(handler.ParseErrnoToError(ENOENT, "/p", "open"), 1000 + ENOENT);
}

}  // namespace
}  // namespace Brackenmoor
