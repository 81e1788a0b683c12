// What the end-to-end tests share: a private task root, running
// `torq-webapi call` with the built module, and the built `torq-webapi serve`
// with the words of the calls they send it.
#ifndef TORQ_TESTS_E2E_SUPPORT_H_
#define TORQ_TESTS_E2E_SUPPORT_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/http_client.h"
#include "testsupport/scoped_env.h"
#include "testsupport/serve_process.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace host {

namespace http = ::torq::test::http;

namespace e2e {

extern const char kApi[];

// Each test gets its own task root (KEL_TASK_ROOT), in this process too.
class CallTest : public ::testing::Test {
 protected:
  using RunResult = torq::test::RunResult;

  void SetUp() override;

  static std::vector<std::string> CallArgs(int version, const std::string& method,
                                           const std::string& api = kApi);
  static std::vector<std::string> AsUser(std::vector<std::string> argv, const std::string& user);
  RunResult Call(const std::vector<std::string>& argv,
                 const std::optional<torq::test::Identity>& identity = std::nullopt);
  // Whether a user can run the program and the module of this build tree.
  bool RunnableBy(const torq::test::Identity& identity);

  std::string task_root_;
  std::vector<std::string> env_;

 private:
  torq::test::TempDir root_dir_;
  std::unique_ptr<torq::test::ScopedEnv> root_env_;
};

// The one reply line, parsed; null (and a test failure) when it is not one
// line of JSON.
Json::Value ReplyOf(const torq::test::RunResult& result);
void ExpectSuccess(const torq::test::RunResult& result);
void ExpectError(const torq::test::RunResult& result, int code);

// Creates a task with the data record in the user's store below
// KEL_TASK_ROOT; its identifier, empty (and a test failure) on error.
std::string CreateTaskFor(const std::string& user, const Json::Value& data,
                          const std::string& prefix = "Brackenmoor_");

// A task's "data" record of the API's "start" call, version 1; it names its
// worker when `pid` is positive.
Json::Value StartRecord(const std::string& api, int pid = -1);

using torq::test::PidOfAnExitedChild;

// The built program and module, and an empty environment, unless set.
struct ServeOptions : torq::test::ServeOptions {
  ServeOptions();
};

using ServeProcess = torq::test::ServeProcess;

// The form fields of an API call to version 1 of the background task API.
http::Params ApiCall(const std::string& method, http::Params params = {});
http::Headers Bearer(const std::string& token);
// The parsed reply body; a string saying so when it is not JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace e2e
}  // namespace host
}  // namespace torq

#endif  // TORQ_TESTS_E2E_SUPPORT_H_
