/*
 * Gives each test a private task root, runs the built programs against it and checks their JSON
 * replies. SetUp puts KEL_TASK_ROOT both into the list handed to child programs and into this
 * process, so that tasks made by CreateTaskFor and the programs under test meet in the same store.
 * Call turns an argument vector into a run result, ReplyOf parses it, and ExpectSuccess and
 * ExpectError build on ReplyOf. The remaining functions prepare options, fields and headers for
 * tests of the serving program.
 */
#include "testsupport/e2e_support.h"

#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strict_json.h"
#include "taskstore/task_writer.h"

namespace torq {
namespace host {
namespace e2e {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

void CallTest::SetUp() {
  task_root_ = root_dir_.path();
  ASSERT_FALSE(task_root_.empty());
  // Other users must reach their own stores below it.
  ASSERT_EQ(chmod(task_root_.c_str(), 0711), 0);
  // Inherited values are removed first, so the list holds exactly one KEL_TASK_ROOT and no module
  // directory from the surrounding shell.
  env_ = torq::test::EnvironmentWithout({"TORQ_MODULE_DIR", "KEL_TASK_ROOT"});
  env_.push_back("KEL_TASK_ROOT=" + task_root_);
  // The member keeps the variable set for the life of the fixture. It is declared after root_dir_
  // and so destroyed before it.
  root_env_ = std::make_unique<torq::test::ScopedEnv>("KEL_TASK_ROOT", task_root_.c_str());
}

std::vector<std::string> CallTest::CallArgs(int version, const std::string& method,
                                            const std::string& api) {
  return {TORQ_WEBAPI_BIN, "call", "--api", api, "--version", std::to_string(version), "--method", method,
          "--module-dir", TORQ_MODULE_DIR_PATH};
}

std::vector<std::string> CallTest::AsUser(std::vector<std::string> argv, const std::string& user) {
  // `argv` is a copy, so one argument list can be reused for several users.
  argv.insert(argv.end(), {"--user", user});
  return argv;
}

torq::test::RunResult CallTest::Call(const std::vector<std::string>& argv,
                                     const std::optional<torq::test::Identity>& identity) {
  torq::test::RunOptions options;
  options.env = env_;
  options.identity = identity;
  return torq::test::RunProgram(argv, options);
}

bool CallTest::RunnableBy(const torq::test::Identity& identity) {
  return Call({TORQ_WEBAPI_BIN, "--help"}, identity).exit_code == 0;
}

Json::Value ReplyOf(const torq::test::RunResult& result) {
  const std::string& out = result.out;
  // The first newline must also be the last character: "{}\n" passes, while "{}\n\n" fails because
  // its first newline is at 2 and its last at 3. A failed check does not stop the parsing below.
  EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1)
      << "not one line: [" << out << "] stderr: " << result.err;
  Json::Value reply;
  EXPECT_TRUE(torq::ReadStrictJson(out, &reply)) << out;
  return reply;
}

void ExpectSuccess(const torq::test::RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const Json::Value reply = ReplyOf(result);
  EXPECT_EQ(reply["success"], Json::Value(true)) << result.out;
  EXPECT_TRUE(reply.isMember("data")) << result.out;
}

void ExpectError(const torq::test::RunResult& result, int code) {
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  Json::Value expected(Json::objectValue);
  expected["success"] = false;
  expected["error"]["code"] = code;
  // The whole object is compared, so an extra member such as "data" fails as surely as a wrong
  // code.
  EXPECT_EQ(ReplyOf(result), expected) << result.out;
}

std::string CreateTaskFor(const std::string& user, const Json::Value& data, const std::string& prefix) {
  std::unique_ptr<KEL::TaskWriter> writer;
  torq::Status s = KEL::TaskWriter::Open(user, &writer);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // EXPECT_TRUE only records the failure; without this return the code would go on to use a writer
  // that was not opened.
  if (!s.ok()) return std::string();
  std::string task_id;
  s = writer->CreateTask(prefix, data, &task_id);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return task_id;
}

Json::Value StartRecord(const std::string& api, int pid) {
  Json::Value data(Json::objectValue);
  data["api"] = api;
  data["method"] = "start";
  data["version"] = 1;
  // Without a positive pid the member is absent altogether, not null or zero.
  if (pid > 0) data["pid"] = pid;
  return data;
}

ServeOptions::ServeOptions() {
  webapi = TORQ_WEBAPI_BIN;
  module_dir = TORQ_MODULE_DIR_PATH;
  // Makes the option present but empty, which differs from leaving it unset.
  env.emplace();
}

http::Params ApiCall(const std::string& method, http::Params params) {
  params.emplace("api", kApi);
  params.emplace("version", "1");
  params.emplace("method", method);
  return params;
}

http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  // The failure comes back as a string value, so a later comparison in the test fails with the
  // offending text in its message.
  if (!torq::ReadStrictJson(text, &value)) return Json::Value("unparsable: " + text);
  return value;
}

}  // namespace e2e
}  // namespace host
}  // namespace torq
