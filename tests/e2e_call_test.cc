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

#include "testsupport/e2e_support.h"
#include "testsupport/subprocess.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using e2e::CallTest;
using e2e::CreateTaskFor;
using e2e::ExpectError;
using e2e::ExpectSuccess;
using e2e::kApi;
using torq::test::RunOptions;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::TestUser;

TEST_F(CallTest, EverySixRowsAnswersSuccess) {
  // Three versions times two methods give the six rows. The trace puts a row such as "2 list"
  // beside a failure, which the shared check alone could not tell apart.
  for (int version = 1; version <= 3; ++version) {
    for (const char* method : {"list", "clear_finished"}) {
      SCOPED_TRACE(std::to_string(version) + " " + method);
      ExpectSuccess(Call(CallArgs(version, method)));
    }
  }
}

TEST_F(CallTest, ClearFinishedAnswersNull) {
  std::vector<std::string> argv = CallArgs(2, "clear_finished");
  // This test creates neither task, so ids that match nothing still count as a successful
  // clearing.
  argv.insert(argv.end(), {"--param", "taskid=Brackenmoor_1,Brackenmoor_2"});
  const RunResult result = Call(argv);
  // The whole of stdout is compared, final newline included, so a stray line printed there fails
  // the test.
  EXPECT_EQ(result.out, "{\"success\":true,\"data\":null}\n") << result.err;
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(CallTest, UnknownApiMethodAndVersionAreRefused) {
  ExpectError(Call(CallArgs(1, "list", "TORQ.Brackenmoor.NoSuchApi")), 1001);
  // Written in lower case the API name is refused with the same code as an unknown one, unlike the
  // api_filter parameter of "list", which ignores case.
  ExpectError(Call(CallArgs(1, "list", "torq.brackenmoor.backgroundtask")), 1001);
  ExpectError(Call(CallArgs(1, "no_such_method")), 1002);
  ExpectError(Call(CallArgs(1, "List")), 1002);
  // 4 and 0 lie just outside the versions 1 to 3 that the first test calls with success.
  ExpectError(Call(CallArgs(4, "list")), 1003);
  ExpectError(Call(CallArgs(0, "clear_finished")), 1003);
}

TEST_F(CallTest, TheModulesBesideTheProgramAreTheDefault) {
  // The arguments are spelled out and name no module directory, so the program has to find its
  // modules by itself.
  ExpectSuccess(Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1", "--method", "list"}));
}

TEST_F(CallTest, TheModuleDirectoryVariableIsHonoured) {
  // The task root is a directory without modules.
  env_.push_back("TORQ_MODULE_DIR=" + task_root_);
  // The arguments are those that succeed in the test above. Only the environment differs, so 1001
  // shows that the variable took the place of the default directory.
  ExpectError(Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1", "--method", "list"}), 1001);
}

TEST_F(CallTest, AMalformedCommandLineIsAUsageError) {
  const RunResult missing = Call({TORQ_WEBAPI_BIN, "call", "--api", kApi, "--version", "1"});
  EXPECT_EQ(missing.exit_code, 2);
  // The message goes to stderr alone, so a caller that parses stdout as JSON is not handed usage
  // text.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "torq-webapi call: --api, --version and --method are required; try 'torq-webapi call --help'\n");
  const RunResult unknown = Call({TORQ_WEBAPI_BIN, "--frob"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "torq-webapi: unknown option '--frob'; try 'torq-webapi --help'\n");
  // If the unknown option were accepted, this call would start a server and not return by itself.
  // Port 0 would let the kernel pick a free port.
  const RunResult serve = Call({TORQ_WEBAPI_BIN, "serve", "--listen", "127.0.0.1:0", "--frob"});
  EXPECT_EQ(serve.exit_code, 2);
  EXPECT_EQ(serve.err, "torq-webapi serve: unknown option '--frob'; try 'torq-webapi serve --help'\n");

  std::vector<std::string> argv = CallArgs(1, "list");
  // The parameter has nothing before its equals sign. That ends with the usage status 2, like the
  // errors above.
  argv.insert(argv.end(), {"--param", "=1"});
  EXPECT_EQ(Call(argv).exit_code, 2);

  const RunResult help = Call({TORQ_WEBAPI_BIN, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage:"), std::string::npos);
  const RunResult version = Call({TORQ_WEBAPI_BIN, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  // With a start position of 0, rfind can match only at the very beginning, so this checks the
  // prefix and leaves the version text open.
  EXPECT_EQ(version.out.rfind("torq-webapi ", 0), 0u) << version.out;
}

class UserCallTest : public CallTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base fixture prepares nothing for a skipped test.
    // gtest then leaves out the test body but still calls TearDown.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    CallTest::SetUp();
  }
};

TEST_F(UserCallTest, RootNamingNoSystemUserFailsTheIdentitySwitch) {
  const std::string nobody_here = "hostt" + std::to_string(getpid()) + "_none";
  // The name carries the process id to make a clash unlikely, and this lookup proves that no such
  // account exists. Otherwise 401 could come from something else.
  ASSERT_EQ(getpwnam(nobody_here.c_str()), nullptr);
  ExpectError(Call(AsUser(CallArgs(1, "list"), nobody_here)), 401);
  ExpectError(Call(AsUser(CallArgs(3, "clear_finished"), nobody_here)), 401);
}

Json::Value CopyRecord() {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "copy";
  data["version"] = 1;
  return data;
}

TEST_F(UserCallTest, RootMayRunARequestForAnotherUser) {
  const TestUser user("hostt");
  ASSERT_TRUE(user.ok());
  const std::string task_id = CreateTaskFor(user.name(), CopyRecord());
  ASSERT_FALSE(task_id.empty());

  const RunResult as_user = Call(AsUser(CallArgs(2, "list"), user.name()));
  ExpectSuccess(as_user);
  // The quotes around the id make the search match the complete JSON string, not a longer id that
  // contains it.
  EXPECT_NE(as_user.out.find("\"" + task_id + "\""), std::string::npos) << as_user.out;
  const RunResult as_root = Call(CallArgs(2, "list"));
  ExpectSuccess(as_root);
  // Here the id is searched without quotes, the stricter form when it must be absent: a request
  // that names no user reads root's own tasks.
  EXPECT_EQ(as_root.out.find(task_id), std::string::npos) << as_root.out;
  ExpectSuccess(Call(AsUser(CallArgs(2, "clear_finished"), user.name())));
}

TEST_F(UserCallTest, AnotherUserMayNotNameAUser) {
  const TestUser user("hostt");
  ASSERT_TRUE(user.ok());
  // A user who cannot run the program from the build tree would fail before the refusal under test
  // is reached.
  if (!RunnableBy(user.identity())) GTEST_SKIP() << "the build tree is not readable for " << user.name();
  // Two users are involved: AsUser puts "root" into the request, while the second argument of Call
  // is the identity the program runs under.
  ExpectError(Call(AsUser(CallArgs(1, "list"), "root"), user.identity()), 1005);
  ExpectError(Call(AsUser(CallArgs(1, "clear_finished"), "root"), user.identity()), 1005);
}

TEST_F(UserCallTest, AnotherUserRunsItsOwnRequests) {
  const TestUser user("hostt");
  ASSERT_TRUE(user.ok());
  if (!RunnableBy(user.identity())) GTEST_SKIP() << "the build tree is not readable for " << user.name();
  const std::string task_id = CreateTaskFor(user.name(), CopyRecord());
  ASSERT_FALSE(task_id.empty());
  const RunResult own = Call(CallArgs(1, "list"), user.identity());
  ExpectSuccess(own);
  EXPECT_NE(own.out.find("\"" + task_id + "\""), std::string::npos) << own.out;
  // Naming oneself is allowed. The test above covers the refusal, where the named user is another
  // one.
  ExpectSuccess(Call(AsUser(CallArgs(3, "list"), user.name()), user.identity()));
}

TEST(ModuleExportsTest, ExactlyTheTablesAndTheirFunctions) {
  RunOptions c_locale;
  // The C locale keeps the output of nm untranslated.
  c_locale.env = std::vector<std::string>{"LC_ALL=C"};
  for (const char* module : {TORQ_MODULE_FILE, TORQ_TASKCONTROL_MODULE_FILE}) {
    SCOPED_TRACE(module);
    // -D reads the dynamic symbol table and --defined-only drops imported symbols, which leaves
    // what the module itself exports.
    const RunResult nm = RunProgram({"/usr/bin/nm", "-D", "--defined-only", module}, c_locale);
    ASSERT_EQ(nm.exit_code, 0) << nm.err;
    std::set<std::string> names;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
      // A line such as "0000000000004010 D gTable" yields "gTable". A line without a blank is kept
      // whole, so it upsets the comparison instead of getting lost.
      const size_t last_blank = line.rfind(' ');
      names.insert(last_blank == std::string::npos ? line : line.substr(last_blank + 1));
    }
    // The sets must be equal, so one extra exported symbol fails the test just as a missing one
    // does.
    EXPECT_EQ(names, (std::set<std::string>{"GetAPICheckTable", "GetAPITable", "gCheckTable", "gTable"}));
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
