// The kel-task binary, run as a user would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "taskstore/json_text.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using torq::test::RunResult;

// Each Run starts the program afresh, so one command can pass state to the next only through the
// store on disk. The tests therefore chain commands and read the result back with list or show.
class KelTaskTest : public ::testing::Test {
 protected:
  // Takes the arguments by value so that the program path can go in front of them. Callers pass
  // only what follows the program name, and an empty list runs it with no command at all.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_TASK_BINARY);
    return torq::test::RunProgram(args);
  }

  // Returns the first line of output, which is the new task's id, without its newline. A failed
  // create is reported but does not stop the test, so the caller goes on with whatever text was
  // printed.
  std::string Create(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out.substr(0, result.out.find('\n'));
  }

  Json::Value ListJson() {
    RunResult result = Run({"list", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json::Value tasks;
    EXPECT_TRUE(JsonParser().Parse(result.out, &tasks)) << result.out;
    return tasks;
  }

  // The test framework builds a new fixture for each test, so each one starts with no tasks and
  // exact counts of listed tasks hold.
  torq::test::ScopedTaskRoot root_;
};

TEST_F(KelTaskTest, CreatesUpdatesShowsListsAndRemoves) {
  // Without --prefix the id starts with "Brackenmoor_". A given prefix is used as it stands, with
  // no underscore added before the 32 hex digits.
  const std::string id = Create({"--data", R"({"api":"TORQ.Brackenmoor.CopyMove","path":"/share/a"})"});
  EXPECT_THAT(id, MatchesRegex("Brackenmoor_[0-9a-f]{32}"));
  const std::string other = Create({"--prefix", "sharemove"});
  EXPECT_THAT(other, MatchesRegex("sharemove[0-9a-f]{32}"));

  // The value is JSON text, not a plain string: "[1,2]" must come back below as an array of size
  // 2.
  EXPECT_EQ(Run({"set", id, "extra", "[1,2]"}).exit_code, 0);
  EXPECT_EQ(Run({"progress", id, "42.2727"}).exit_code, 0);
  EXPECT_EQ(Run({"finish", id}).exit_code, 0);

  RunResult show = Run({"show", id});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  Json::Value task;
  ASSERT_TRUE(JsonParser().Parse(show.out, &task)) << show.out;
  EXPECT_EQ(task["id"].asString(), id);
  EXPECT_TRUE(task["finished"].asBool());
  EXPECT_NEAR(task["created"].asDouble(), static_cast<double>(time(nullptr)), 60);
  // Exact comparison is meant: the number must survive being stored and printed as text. Only the
  // table rounds it, to 42.3%.
  EXPECT_EQ(task["properties"]["progress"].asDouble(), 42.2727);
  EXPECT_EQ(task["properties"]["data"]["path"].asString(), "/share/a");
  EXPECT_EQ(task["properties"]["extra"].size(), 2u);

  RunResult table = Run({"list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, MatchesRegex("ID +CREATED +STATE +PROGRESS +API +PATH\n(.|\n)*"));
  // The pattern has to match the whole output, so the groups at both ends take up the header and
  // other rows. Row order is thus left open.
  EXPECT_THAT(table.out, MatchesRegex("(.|\n)*" + id + " +[0-9-]+ [0-9:]+ +finished +42.3% +"
                                      "TORQ.Brackenmoor.CopyMove +/share/a\n(.|\n)*"));
  // This task was created without data and has no progress, so the last three columns hold a dash.
  EXPECT_THAT(table.out, MatchesRegex("(.|\n)*" + other + " +[0-9-]+ [0-9:]+ +running +- +- +-\n(.|\n)*"));
  EXPECT_EQ(ListJson().size(), 2u);

  EXPECT_EQ(Run({"remove", id}).exit_code, 0);
  Json::Value left = ListJson();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"].asString(), other);
}

TEST_F(KelTaskTest, TableShowsNoControlBytesFromTaskData) {
  // The raw string leaves the JSON escapes for the program to decode, into an escape byte and a
  // newline. Printed as they are, the first could drive the terminal and the second would split
  // the row.
  Create({"--data", R"({"api":"x\u001b[2J","path":"/a\nb"})"});
  RunResult table = Run({"list"});
  EXPECT_THAT(table.out, HasSubstr("x\\x1B[2J"));
  EXPECT_THAT(table.out, HasSubstr("/a\\x0Ab"));
  // Finding the escaped text is not enough, as the raw byte could appear as well. Newline gets no
  // such check because the table's own rows end with it.
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

// Exit code 2 marks a malformed command line or value, 1 a well-formed command that cannot be
// carried out, such as one for an unknown task or user. The message is a fragment expected in the
// error output.
struct BadInput {
  std::vector<std::string> args;  // "ID" stands for an existing task
  int exit_code;
  const char* message;
};

TEST_F(KelTaskTest, BadInputIsRefusedAndChangesNothing) {
  const std::string id = Create({"--data", R"({"api":"a"})"});
  // Gives the task a progress of 10, so that a bad progress value wrongly accepted would show up
  // in the final comparison.
  ASSERT_EQ(Run({"progress", id, "10"}).exit_code, 0);
  const std::string before = Run({"list", "--json"}).out;
  // Options must be spelled in full, with the value as a separate argument, so "--pre" and
  // "--prefix=..." are both unknown. Ids match by exact case: substr(12) drops the 12 characters
  // of "Brackenmoor_", and the lower-case prefix put in their place must find no task.
  const std::vector<BadInput> cases = {
      {{}, 2, "no command"},
      {{"bogus"}, 2, "unknown command"},
      {{"--bogus", "list"}, 2, "unknown option"},
      {{"--user"}, 2, "--user needs a value"},
      {{"list", "--xml"}, 2, "unknown argument"},
      {{"show"}, 2, "wrong number of arguments"},
      {{"finish", "ID", "extra"}, 2, "wrong number of arguments"},
      {{"create", "--data", "{bad"}, 2, "not valid JSON"},
      {{"create", "--data", "{} trailing"}, 2, "not valid JSON"},
      {{"create", "--prefix"}, 2, "needs a value"},
      {{"create", "--colour", "red"}, 2, "unknown option"},
      {{"create", "--pre", "Brackenmoor_"}, 2, "unknown option '--pre'; try 'kel-task --help'"},
      {{"create", "--prefix=Brackenmoor_"}, 2, "unknown option '--prefix=Brackenmoor_'"},
      {{"create", "Brackenmoor_"}, 2, "unknown option 'Brackenmoor_'"},
      {{"create", "--prefix", "bad\tprefix"}, 2, "prefix"},
      {{"set", "ID", "data", "{bad"}, 2, "not valid JSON"},
      {{"set", "ID", "", "1"}, 2, "property name is empty"},
      {{"set", "ID", "data"}, 2, "wrong number of arguments"},
      {{"progress", "ID", "abc"}, 2, "not a number from 0 to 100"},
      {{"progress", "ID", "150"}, 2, "not a number from 0 to 100"},
      {{"progress", "ID", "-1"}, 2, "not a number from 0 to 100"},
      {{"progress", "ID", "nan"}, 2, "not a number from 0 to 100"},
      {{"progress", "ID", ""}, 2, "not a number from 0 to 100"},
      {{"progress", "ID", "5x"}, 2, "not a number from 0 to 100"},
      {{"set", "Brackenmoor_nope", "data", "1"}, 1, "no task \"Brackenmoor_nope\""},
      {{"progress", "Brackenmoor_nope", "5"}, 1, "no task"},
      {{"finish", "Brackenmoor_nope"}, 1, "no task"},
      {{"remove", "Brackenmoor_nope"}, 1, "no task"},
      {{"show", "Brackenmoor_nope"}, 1, "no task"},
      {{"show", "brackenmoor_" + id.substr(12)}, 1, "no task"},
      {{"--user", "../etc", "list"}, 1, "cannot have a task store"},
      {{"--user", "-rf", "list"}, 1, "cannot have a task store"},
      {{"--user", "keltnosuchuser", "list"}, 1, "no such user"},
  };
  // Each case is copied because the "ID" placeholder is overwritten in place, and the real id is
  // known only at run time.
  for (BadInput bad : cases) {
    for (std::string& arg : bad.args) {
      if (arg == "ID") arg = id;
    }
    SCOPED_TRACE(::testing::PrintToString(bad.args));
    RunResult result = Run(bad.args);
    EXPECT_EQ(result.exit_code, bad.exit_code);
    EXPECT_THAT(result.err, HasSubstr(bad.message));
    EXPECT_THAT(result.err, ::testing::StartsWith("kel-task: "));
    if (bad.exit_code == 2) {
      EXPECT_THAT(result.err, ::testing::EndsWith("; try 'kel-task --help'\n")) << "one line, not the usage";
      // Together with the ending checked above, a single newline proves that the whole message is
      // one line.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
    EXPECT_EQ(result.out, "");
  }
  // Compared once, after all the cases, so a difference here says that some case changed the store
  // but not which.
  EXPECT_EQ(Run({"list", "--json"}).out, before);
}

// Looking up a task in a store that does not exist fails with 1, while listing it succeeds with no
// tasks. Neither may leave a directory or database behind.
TEST_F(KelTaskTest, CommandsOnATaskDoNotCreateAStore) {
  for (const char* command : {"finish", "remove", "show"}) {
    EXPECT_EQ(Run({command, "Brackenmoor_x"}).exit_code, 1) << command;
  }
  EXPECT_EQ(Run({"list"}).exit_code, 0);
  EXPECT_TRUE(torq::test::ListTree(root_.path()).empty());
}

TEST_F(KelTaskTest, HelpPrintsUsage) {
  // Help must work both in place of a command and after one; the second round runs "list --help".
  for (const char* where : {"--help", "list"}) {
    std::vector<std::string> args = {where};
    if (args[0] != "--help") args.push_back("--help");
    RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("Usage: kel-task [--user NAME] COMMAND"));
    EXPECT_THAT(result.out, HasSubstr("KEL_TASK_ROOT"));
  }
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, MatchesRegex("kel-task [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(KelTaskTest, OnlyRootMayNameAnotherUser) {
  // Starting the program under another identity takes root, so the test is skipped for ordinary
  // users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(torq::test::LookupUser("nobody", &uid, &gid));
  torq::test::RunOptions as_nobody;
  as_nobody.identity = torq::test::Identity{uid, gid};
  // Calls RunProgram directly because Run has no way to pass an identity.
  RunResult result = torq::test::RunProgram({KEL_TASK_BINARY, "--user", "root", "create"}, as_nobody);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("only root may act for another user"));
  // The refusal has to come before any store is made for the named user.
  EXPECT_TRUE(torq::test::ListTree(root_.path()).empty());

  RunResult created = Run({"--user", "nobody", "create"});  // root may
  EXPECT_EQ(created.exit_code, 0) << created.err;
  Json::Value tasks;
  ASSERT_TRUE(JsonParser().Parse(Run({"--user", "nobody", "list", "--json"}).out, &tasks));
  ASSERT_EQ(tasks.size(), 1u);
  // The listed id plus a newline equals the whole output of create, so create prints nothing else.
  EXPECT_EQ(tasks[0]["id"].asString() + "\n", created.out);
  struct stat st;
  ASSERT_EQ(stat((root_.path() + "/nobody/tasks.db").c_str(), &st), 0);
  // Root ran the command, yet the file must belong to the named user, who could otherwise be shut
  // out of their own store.
  EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
}  // namespace KEL
