/*
 * Gives end-to-end tests a throwaway system user, a private task directory and checks on the
 * replies of the command under test. CallTest::SetUp publishes the directory twice: in env_ for
 * the programs that Call starts, and in this process's own environment for CreateTaskFor. A test
 * builds an argument list with CallArgs, may extend it with AsUser, runs it through Call and hands
 * the result to ExpectSuccess or ExpectError, which both read the reply through ReplyOf.
 */
#include "tests/e2e_support.h"

#include <json/reader.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "taskstore/task_writer.h"

namespace TORQ {
namespace e2e {

const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

namespace {

// useradd and userdel lock the user database; tests running beside us may
// hold it for a moment (exit codes 1 and 10: the files could not be updated).
bool RunWithRetries(const std::vector<std::string>& argv) {
  // Fifty attempts with a pause of 100 ms after each busy answer give up after about five seconds
  // of waiting; another failure code ends the loop at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int exit_code = RunProgram(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}).exit_code;
    if (exit_code == 0) return true;
    if (exit_code != 1 && exit_code != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::unique_ptr<TestUser> TestUser::Create() {
  static int serial = 0;
  // The process id keeps test programs running side by side apart, the serial the users within one
  // program: process 4211 makes hostt4211_0, then hostt4211_1.
  const std::string name = "hostt" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  const std::vector<std::string> useradd = {"/usr/sbin/useradd", "--no-create-home", "--user-group",
                                            "--shell", "/usr/sbin/nologin", name};
  if (!RunWithRetries(useradd)) return nullptr;
  // Owned before the lookup, so that the early return below runs the destructor and the account
  // just made is deleted again.
  std::unique_ptr<TestUser> user(new TestUser(name));
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return nullptr;
  user->identity_ = Identity{entry->pw_uid, entry->pw_gid};
  return user;
}

TestUser::~TestUser() { RunWithRetries({"/usr/sbin/userdel", name_}); }

void CallTest::SetUp() {
  char pattern[] = "/tmp/torq_e2e_call_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  task_root_ = pattern;
  // Other users must reach their own stores below it.
  ASSERT_EQ(chmod(task_root_.c_str(), 0711), 0);
  // Both variables are taken out first, so a value from the caller's shell can neither reach the
  // program nor stand beside the one added next.
  env_ = EnvironmentWithout({"TORQ_MODULE_DIR", "KEL_TASK_ROOT"});
  env_.push_back("KEL_TASK_ROOT=" + task_root_);
  setenv("KEL_TASK_ROOT", task_root_.c_str(), 1);
}

void CallTest::TearDown() {
  unsetenv("KEL_TASK_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(task_root_, ec);
}

std::vector<std::string> CallTest::CallArgs(int version, const std::string& method,
                                            const std::string& api) {
  return {TORQ_WEBAPI_BIN, "call", "--api", api, "--version", std::to_string(version), "--method", method,
          "--module-dir", TORQ_MODULE_DIR_PATH};
}

std::vector<std::string> CallTest::AsUser(std::vector<std::string> argv, const std::string& user) {
  argv.insert(argv.end(), {"--user", user});
  return argv;
}

RunResult CallTest::Call(const std::vector<std::string>& argv, const std::optional<Identity>& identity) {
  return RunProgram(argv, env_, identity);
}

Json::Value ReplyOf(const RunResult& result) {
  const std::string& out = result.out;
  // The emptiness test comes first because back() on an empty string is undefined. A first newline
  // at the last position means there is exactly one.
  EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1)
      << "not one line: [" << out << "] stderr: " << result.err;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value reply;
  std::string errors;
  EXPECT_TRUE(reader->parse(out.data(), out.data() + out.size(), &reply, &errors)) << errors << out;
  return reply;
}

void ExpectSuccess(const RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const Json::Value reply = ReplyOf(result);
  EXPECT_EQ(reply["success"], Json::Value(true)) << result.out;
  // Asks for the member, not for a value: a success may carry null as its data.
  EXPECT_TRUE(reply.isMember("data")) << result.out;
}

void ExpectError(const RunResult& result, int code) {
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  Json::Value expected(Json::objectValue);
  expected["success"] = false;
  expected["error"]["code"] = code;
  // Compares the whole object, so an additional member in the reply fails the test as well.
  EXPECT_EQ(ReplyOf(result), expected) << result.out;
}

std::string CreateTaskFor(const std::string& user, const Json::Value& data, const std::string& prefix) {
  std::unique_ptr<KEL::TaskWriter> writer;
  torq::Status s = KEL::TaskWriter::Open(user, &writer);
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (!s.ok()) return std::string();
  std::string task_id;
  s = writer->CreateTask(prefix, data, &task_id);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return task_id;
}

}  // namespace e2e
}  // namespace TORQ
