// torq-webapi call serving the built background task module, run as a
// separate program the way people and tools run it.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taskstore/task_writer.h"
#include "tests/subprocess.h"

namespace TORQ {
namespace {

using e2e::Identity;
using e2e::RunProgram;
using e2e::RunResult;

const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

// useradd and userdel lock the user database; tests running beside us may
// hold it for a moment (exit codes 1 and 10: the files could not be updated).
bool RunWithRetries(const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int exit_code = RunProgram(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}).exit_code;
    if (exit_code == 0) return true;
    if (exit_code != 1 && exit_code != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A system user of this test alone, removed when the object goes.
class TestUser {
 public:
  static std::unique_ptr<TestUser> Create() {
    static int serial = 0;
    const std::string name = "hostt" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const std::vector<std::string> useradd = {"/usr/sbin/useradd", "--no-create-home", "--user-group",
                                              "--shell", "/usr/sbin/nologin", name};
    if (!RunWithRetries(useradd)) return nullptr;
    std::unique_ptr<TestUser> user(new TestUser(name));
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) return nullptr;
    user->identity_ = Identity{entry->pw_uid, entry->pw_gid};
    return user;
  }
  ~TestUser() { RunWithRetries({"/usr/sbin/userdel", name_}); }

  const std::string& name() const { return name_; }
  const Identity& identity() const { return identity_; }

 private:
  explicit TestUser(std::string name) : name_(std::move(name)) {}

  std::string name_;
  Identity identity_{0, 0};
};

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/torq_e2e_call_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    task_root_ = pattern;
    // Other users must reach their own stores below it.
    ASSERT_EQ(chmod(task_root_.c_str(), 0711), 0);
    env_ = e2e::EnvironmentWithout({"TORQ_MODULE_DIR", "KEL_TASK_ROOT"});
    env_.push_back("KEL_TASK_ROOT=" + task_root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(task_root_, ec);
  }

  static std::vector<std::string> CallArgs(int version, const std::string& method,
                                           const std::string& api = kApi) {
    return {TORQ_WEBAPI_BIN, "call", "--api", api, "--version", std::to_string(version), "--method", method,
            "--module-dir", TORQ_MODULE_DIR_PATH};
  }

  RunResult Call(std::vector<std::string> argv, const std::optional<Identity>& identity = std::nullopt) {
    return RunProgram(argv, env_, identity);
  }

  std::string task_root_;
  std::vector<std::string> env_;
};

// The one reply line, parsed; null (and a test failure) when it is not one
// line of JSON.
Json::Value ReplyOf(const RunResult& result) {
  const std::string& out = result.out;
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
  EXPECT_TRUE(reply.isMember("data")) << result.out;
}

void ExpectError(const RunResult& result, int code) {
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  Json::Value expected(Json::objectValue);
  expected["success"] = false;
  expected["error"]["code"] = code;
  EXPECT_EQ(ReplyOf(result), expected) << result.out;
}

TEST_F(CallTest, EverySixRowsAnswersSuccess) {
  for (int version = 1; version <= 3; ++version) {
    for (const char* method : {"list", "clear_finished"}) {
      SCOPED_TRACE(std::to_string(version) + " " + method);
      ExpectSuccess(Call(CallArgs(version, method)));
    }
  }
}

TEST_F(CallTest, ClearFinishedAnswersNull) {
  std::vector<std::string> argv = CallArgs(2, "clear_finished");
  argv.insert(argv.end(), {"--param", "taskid=Brackenmoor_1,Brackenmoor_2"});
  const RunResult result = Call(argv);
  EXPECT_EQ(result.out, "{\"success\":true,\"data\":null}\n") << result.err;
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(CallTest, UnknownApiMethodAndVersionAreRefused) {
  ExpectError(Call(CallArgs(1, "list", "TORQ.Brackenmoor.NoSuchApi")), 1001);
  ExpectError(Call(CallArgs(1, "list", "torq.brackenmoor.backgroundtask")), 1001);
  ExpectError(Call(CallArgs(1, "no_such_method")), 1002);
  ExpectError(Call(CallArgs(1, "List")), 1002);
  ExpectError(Call(CallArgs(4, "list")), 1003);
  ExpectError(Call(CallArgs(0, "clear_finished")), 1003);
}

TEST_F(CallTest, TheModulesBesideTheProgramAreTheDefault) {
  ExpectSuccess(Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1", "--method", "list"}));
}

TEST_F(CallTest, TheModuleDirectoryVariableIsHonoured) {
  // The task root is a directory without modules.
  env_.push_back("TORQ_MODULE_DIR=" + task_root_);
  ExpectError(Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1", "--method", "list"}), 1001);
}

TEST_F(CallTest, AMalformedCommandLineIsAUsageError) {
  const RunResult missing = Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("usage:"), std::string::npos);

  std::vector<std::string> argv = CallArgs(1, "list");
  argv.insert(argv.end(), {"--param", "=1"});
  EXPECT_EQ(Call(argv).exit_code, 2);

  const RunResult help = Call({TORQ_WEBAPI_BIN, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

class UserCallTest : public CallTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    CallTest::SetUp();
  }

  static std::vector<std::string> AsUser(std::vector<std::string> argv, const std::string& user) {
    argv.insert(argv.end(), {"--user", user});
    return argv;
  }

  // The test user must reach the program and the module in this checkout.
  void SkipUnlessRunnableBy(const TestUser& user) {
    if (Call({TORQ_WEBAPI_BIN, "--help"}, user.identity()).exit_code != 0) {
      GTEST_SKIP() << "the build tree is not readable for " << user.name();
    }
  }
};

TEST_F(UserCallTest, RootNamingNoSystemUserFailsTheIdentitySwitch) {
  const std::string nobody_here = "hostt" + std::to_string(getpid()) + "_none";
  ASSERT_EQ(getpwnam(nobody_here.c_str()), nullptr);
  ExpectError(Call(AsUser(CallArgs(1, "list"), nobody_here)), 401);
  ExpectError(Call(AsUser(CallArgs(3, "clear_finished"), nobody_here)), 401);
}

// A running task in the user's own store; its identifier.
std::string CreateTaskFor(const std::string& task_root, const std::string& user) {
  setenv("KEL_TASK_ROOT", task_root.c_str(), 1);
  std::unique_ptr<KEL::TaskWriter> writer;
  torq::Status s = KEL::TaskWriter::Open(user, &writer);
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (!s.ok()) return std::string();
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "copy";
  data["version"] = 1;
  std::string task_id;
  s = writer->CreateTask("Brackenmoor_", data, &task_id);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return task_id;
}

TEST_F(UserCallTest, RootMayRunARequestForAnotherUser) {
  const std::unique_ptr<TestUser> user = TestUser::Create();
  ASSERT_NE(user, nullptr);
  const std::string task_id = CreateTaskFor(task_root_, user->name());
  ASSERT_FALSE(task_id.empty());

  const RunResult as_user = Call(AsUser(CallArgs(2, "list"), user->name()));
  ExpectSuccess(as_user);
  EXPECT_NE(as_user.out.find("\"" + task_id + "\""), std::string::npos) << as_user.out;
  const RunResult as_root = Call(CallArgs(2, "list"));
  ExpectSuccess(as_root);
  EXPECT_EQ(as_root.out.find(task_id), std::string::npos) << as_root.out;
  ExpectSuccess(Call(AsUser(CallArgs(2, "clear_finished"), user->name())));
}

TEST_F(UserCallTest, AnotherUserMayNotNameAUser) {
  const std::unique_ptr<TestUser> user = TestUser::Create();
  ASSERT_NE(user, nullptr);
  SkipUnlessRunnableBy(*user);
  ExpectError(Call(AsUser(CallArgs(1, "list"), "root"), user->identity()), 1005);
  ExpectError(Call(AsUser(CallArgs(1, "clear_finished"), "root"), user->identity()), 1005);
}

TEST_F(UserCallTest, AnotherUserRunsItsOwnRequests) {
  const std::unique_ptr<TestUser> user = TestUser::Create();
  ASSERT_NE(user, nullptr);
  SkipUnlessRunnableBy(*user);
  const std::string task_id = CreateTaskFor(task_root_, user->name());
  ASSERT_FALSE(task_id.empty());
  const RunResult own = Call(CallArgs(1, "list"), user->identity());
  ExpectSuccess(own);
  EXPECT_NE(own.out.find("\"" + task_id + "\""), std::string::npos) << own.out;
  ExpectSuccess(Call(AsUser(CallArgs(3, "list"), user->name()), user->identity()));
}

TEST(ModuleExportsTest, ExactlyTheTablesAndTheirFunctions) {
  const RunResult nm = RunProgram({"/usr/bin/nm", "-D", "--defined-only", TORQ_MODULE_FILE}, {"LC_ALL=C"});
  ASSERT_EQ(nm.exit_code, 0) << nm.err;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t last_blank = line.rfind(' ');
    names.insert(last_blank == std::string::npos ? line : line.substr(last_blank + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"GetAPICheckTable", "GetAPITable", "gCheckTable", "gTable"}));
}

}  // namespace
}  // namespace TORQ
