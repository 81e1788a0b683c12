// torq-webapi call serving the copy and move module: "start", "retry" and
// "browse" on real files, with real permissions, through torq-copy's real
// worker; as root, and as a user made for the test.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "common/strict_json.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/tmpfs_mount.h"
#include "testsupport/wait.h"

namespace torq {
namespace host {
namespace {

using e2e::CallTest;
using e2e::ExpectError;
using e2e::ReplyOf;
using torq::test::ReadFile;
using torq::test::RunResult;
using torq::test::TestUser;
using torq::test::WriteFile;

constexpr char kCopyMove[] = "TORQ.Brackenmoor.CopyMove";

Json::Value Strings(const std::vector<std::string>& items) {
  // Setting the array type first makes an empty list come out as [] and not as null.
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Without indentation the writer puts everything on one line, which suits a command line value.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Uses lstat, so a symbolic link is not followed. A path that cannot be examined gives 0, and two
// missing paths therefore compare equal: a caller has to check separately that the file exists.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CopyMoveCallTest : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
    work_ = work_dir_.path();
    // Other users may pass through this directory to a path they know, but may not list it. The
    // test that acts as another login user needs this to reach its files.
    ASSERT_EQ(0, chmod(work_.c_str(), 0711));
  }

  // Turns each member of params into one --param argument. Strings go in as they are and other
  // values as JSON text: {"limit":1,"path":"/a"} becomes limit=1 and path=/a, and a list becomes
  // path-like text in brackets such as sources=["/a"]. An empty as_user leaves the user out of the
  // request.
  RunResult Method(const std::string& method, const Json::Value& params, const std::string& as_user = "") {
    std::vector<std::string> argv = CallArgs(1, method, kCopyMove);
    for (const std::string& name : params.getMemberNames()) {
      const Json::Value& value = params[name];
      argv.insert(argv.end(), {"--param", name + "=" + (value.isString() ? value.asString() : JsonText(value))});
    }
    return Call(as_user.empty() ? argv : AsUser(argv, as_user));
  }

  // The new task's id, after checking that the reply is a success.
  std::string Started(const RunResult& result) {
    // These checks do not end the test, so the id is returned even after a failure and may then be
    // empty.
    EXPECT_EQ(0, result.exit_code) << result.out << result.err;
    const std::string id = ReplyOf(result)["data"]["taskid"].asString();
    EXPECT_EQ(0u, id.rfind("Brackenmoor_", 0)) << result.out;
    return id;
  }

  std::string Start(const std::string& mode, const std::vector<std::string>& sources, const std::string& destination,
                    const std::string& as_user = "") {
    Json::Value params;
    params["mode"] = mode;
    params["sources"] = Strings(sources);
    params["destination"] = destination;
    return Started(Method("start", params, as_user));
  }

  // The task's last record once its worker finished it; waits on the store.
  Json::Value Finished(const std::string& user, const std::string& id) {
    // Stays null when the wait runs out. A caller's isMember("errors") is then false, as for a
    // task without errors, so the failure added below is what marks the test as failed.
    Json::Value data;
    const bool finished = torq::test::WaitUntil(
        [&] {
          // Each round opens the store afresh and looks the task up again. A task that is not
          // found counts as unfinished, so a wrong id uses up the full 60 seconds.
          const KEL::TaskMgr store(user.c_str());
          std::unique_ptr<KEL::Task> task(store.getTask(id.c_str()));
          if (!task || !task->isFinished()) return false;
          data = task->getProperty("data");
          return true;
        },
        std::chrono::seconds(60));
    // A fatal assertion cannot be used in a function that returns a value, hence ADD_FAILURE.
    if (!finished) ADD_FAILURE() << id << " did not finish";
    return data;
  }

  std::string Path(const std::string& name) const { return work_ + "/" + name; }

  std::string user_;
  torq::test::TempDir work_dir_;
  std::string work_;
};

TEST_F(CopyMoveCallTest, StartCopiesAndMovesTreesWhateverTheirNames) {
  ASSERT_EQ(0, mkdir(Path("src").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("src/line\nbreak").c_str(), 0755));
  // The bytes ff and fe never occur in valid UTF-8. This name and the one with the line break lie
  // below src, so the request does not carry them: the worker meets them while walking the tree.
  ASSERT_TRUE(WriteFile(Path("src/line\nbreak/not-utf8-\xff\xfe"), "odd"));
  ASSERT_TRUE(WriteFile(Path("-looks-like-an-option"), "dash"));
  ASSERT_EQ(0, mkdir(Path("dst").c_str(), 0755));

  // dst exists already, so each source lands inside it under its own name, as dst/src and
  // dst/-looks-like-an-option.
  const std::string copy = Start("copy", {Path("src"), Path("-looks-like-an-option")}, Path("dst"));
  const Json::Value copied = Finished(user_, copy);
  EXPECT_FALSE(copied.isMember("errors")) << copied.toStyledString();
  EXPECT_EQ("odd", ReadFile(Path("dst/src/line\nbreak/not-utf8-\xff\xfe")));
  EXPECT_EQ("dash", ReadFile(Path("dst/-looks-like-an-option")));
  // Comparing with a JSON false also fails when the member is missing, because null and false are
  // different values.
  EXPECT_EQ(Json::Value(false), copied["params"]["move"]);

  // Nothing is called "moved" yet, so src itself becomes that folder and its content appears
  // directly below it, not under moved/src.
  const std::string move = Start("move", {Path("src")}, Path("moved"));
  EXPECT_FALSE(Finished(user_, move).isMember("errors"));
  EXPECT_EQ("odd", ReadFile(Path("moved/line\nbreak/not-utf8-\xff\xfe")));
  EXPECT_NE(0, access(Path("src").c_str(), F_OK));
}

TEST_F(CopyMoveCallTest, StartTakesAThousandSources) {
  ASSERT_EQ(0, mkdir(Path("many").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("dst").c_str(), 0755));
  std::vector<std::string> sources;
  for (int i = 0; i < 1000; ++i) {
    sources.push_back(Path("many/f" + std::to_string(i)));
    // Each file holds its own index, so the check of f999 further down also proves that the
    // content belongs to the name.
    ASSERT_TRUE(WriteFile(sources.back(), std::to_string(i)));
  }
  // All thousand paths travel in a single --param as one JSON list.
  const Json::Value done = Finished(user_, Start("copy", sources, Path("dst")));
  EXPECT_FALSE(done.isMember("errors"));
  EXPECT_EQ(1000u, done["params"]["sources"].size());
  EXPECT_EQ("999", ReadFile(Path("dst/f999")));
}

TEST_F(CopyMoveCallTest, StartRefusesWhatCannotWorkWithTheFilesCode) {
  ASSERT_TRUE(WriteFile(Path("file"), "x"));
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
  // Each row is a request that is well formed but cannot be carried out. The expected codes
  // separate a folder copied into itself (400) from the three other cases (408).
  const struct {
    const char* what;
    std::vector<std::string> sources;
    std::string destination;
    int code;
  } cases[] = {
      {"a source that vanished", {Path("file"), Path("vanished")}, Path("dir"), 408},
      {"a destination in a missing folder", {Path("file")}, Path("missing/new"), 408},
      {"two sources onto one file", {Path("file"), Path("dir")}, Path("file"), 408},
      {"a folder into itself", {Path("dir")}, Path("dir"), 400},
  };
  for (const auto& c : cases) {
    Json::Value params;
    params["mode"] = "copy";
    params["sources"] = Strings(c.sources);
    params["destination"] = c.destination;
    ExpectError(Method("start", params), c.code);
  }
  Json::Value bad;
  bad["mode"] = "copy";
  // Method passes this string unquoted, so the parameter is not even JSON. That is a bad
  // parameter, 120, and not a problem with files.
  bad["sources"] = "not a list";
  bad["destination"] = Path("dir");
  ExpectError(Method("start", bad), 120);
  // Nothing was made for the refused requests.
  const KEL::TaskMgr store(user_.c_str());
  // One look at the store covers all five refused requests: the four rows and the malformed list.
  EXPECT_EQ(0u, store.getAllTaskId().size());
}

TEST_F(CopyMoveCallTest, BrowseListsAPageOfAFolder) {
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("dir/sub").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("dir/a"), "12"));
  Json::Value params;
  params["path"] = Path("dir");
  params["limit"] = 1;
  // The folder holds "sub" and "a". Skipping one entry leaves "a", so the folder is listed before
  // the file although its name sorts later.
  params["offset"] = 1;
  const RunResult result = Method("browse", params);
  ASSERT_EQ(0, result.exit_code) << result.out;
  const Json::Value data = ReplyOf(result)["data"];
  // The total counts the whole folder, while the page holds one entry.
  EXPECT_EQ(2u, data["total"].asUInt64());
  ASSERT_EQ(1u, data["entries"].size());
  EXPECT_EQ("a", data["entries"][0]["name"].asString());
  EXPECT_EQ(2u, data["entries"][0]["size"].asUInt64());
  // A limit of 5001 is refused as a bad parameter and not cut down to something smaller.
  params["limit"] = 5001;
  ExpectError(Method("browse", params), 120);
  params["limit"] = 10;
  params["path"] = "relative";
  ExpectError(Method("browse", params), 120);
  // The path is absolute and exists but is a file, so the answer changes from the parameter code
  // 120 to the file code 408.
  params["path"] = Path("dir/a");
  ExpectError(Method("browse", params), 408);
}

// The kernel decides as the login user: what she may not read stays unread,
// and the task says so.
TEST_F(CopyMoveCallTest, TheLoginUsersOwnRightsDecide) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const TestUser alice("tcmva");
  ASSERT_TRUE(alice.ok());
  if (!RunnableBy(alice.identity())) GTEST_SKIP() << "the build tree is not readable for " << alice.name();
  // Her store, made by root as for any user below a root-owned task root.
  std::unique_ptr<KEL::TaskWriter> writer;
  ASSERT_TRUE(KEL::TaskWriter::Open(alice.name(), &writer).ok());
  writer.reset();
  ASSERT_EQ(0, mkdir(Path("hers").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("hers/dst").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("hers/readable"), "yes"));
  ASSERT_TRUE(WriteFile(Path("hers/secret"), "no"));
  // The secret file is left out on purpose: it stays root's and gets mode 0600 below, so the copy
  // has one source the user can read and one she cannot.
  for (const char* name : {"hers", "hers/dst", "hers/readable"}) {
    ASSERT_EQ(0, chown(Path(name).c_str(), alice.uid(), alice.gid()));
  }
  ASSERT_EQ(0, chmod(Path("hers/secret").c_str(), 0600));  // root's
  ASSERT_EQ(0, mkdir(Path("roots").c_str(), 0700));

  Json::Value browse;
  browse["path"] = Path("roots");
  // The folder is root's with mode 0700. The request is started by root, so 402 shows that it was
  // judged by the rights of the named user.
  ExpectError(Method("browse", browse, alice.name()), 402);

  // Start accepts the unreadable source. The refusal shows up only in the finished record, as one
  // error with its path, and the readable file is copied all the same.
  const std::string id = Start("copy", {Path("hers/readable"), Path("hers/secret")}, Path("hers/dst"), alice.name());
  const Json::Value record = Finished(alice.name(), id);
  ASSERT_EQ(1u, record["errors"].size()) << record.toStyledString();
  EXPECT_EQ(402, record["errors"][0]["code"].asInt());
  EXPECT_EQ(Path("hers/secret"), record["errors"][0]["path"].asString());
  EXPECT_EQ("yes", ReadFile(Path("hers/dst/readable")));
  EXPECT_NE(0, access(Path("hers/dst/secret").c_str(), F_OK));
  // Root's store holds none of her tasks.
  EXPECT_EQ(nullptr, std::unique_ptr<KEL::Task>(KEL::TaskMgr(user_.c_str()).getTask(id.c_str())));

  // Once she may read it, a retry copies only what is missing.
  ASSERT_EQ(0, chown(Path("hers/secret").c_str(), alice.uid(), alice.gid()));
  // Taken before the retry. A copy that replaced the file with a new one would normally change the
  // inode, so equal numbers afterwards show that the first copy was left in place.
  const ino_t kept = InodeOf(Path("hers/dst/readable"));
  Json::Value retry;
  retry["taskid"] = id;
  // A retry answers with the id of a task of its own, and it is that task which is waited for.
  const std::string again = Started(Method("retry", retry, alice.name()));
  const Json::Value retried = Finished(alice.name(), again);
  EXPECT_FALSE(retried.isMember("errors")) << retried.toStyledString();
  EXPECT_EQ("no", ReadFile(Path("hers/dst/secret")));
  EXPECT_EQ(kept, InodeOf(Path("hers/dst/readable")));
  // Another user cannot retry her task: his store and history do not hold it.
  ExpectError(Method("retry", retry), 120);
}

TEST_F(CopyMoveCallTest, AFullDestinationFailsTheTaskWithItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, mkdir(Path("full").c_str(), 0755));
  torq::test::TmpfsMount mount(Path("full"), "size=256k");
  if (!mount.mounted()) GTEST_SKIP() << "no tmpfs: " << mount.error();
  ASSERT_EQ(0, mkdir(Path("big").c_str(), 0755));
  // Each file has 200 KiB and the file system 256 KiB, so one fits at most and at least two must
  // fail.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteFile(Path("big/f" + std::to_string(i)), std::string(200 * 1024, 'x')));
  const Json::Value record = Finished(user_, Start("copy", {Path("big")}, Path("full")));
  ASSERT_TRUE(record["errors"].isArray()) << record.toStyledString();
  // The loop below would pass on an empty list without checking anything, so the list must be
  // known to hold something first.
  ASSERT_FALSE(record["errors"].empty()) << record.toStyledString();
  for (const Json::Value& error : record["errors"]) EXPECT_EQ(416, error["code"].asInt()) << record.toStyledString();
}

TEST_F(CopyMoveCallTest, RetryStartsOnlyForTasksThatEndedShort) {
  ASSERT_EQ(0, mkdir(Path("src").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("src/a"), "a"));
  // A pipe is not copied, which gives this task exactly one error and makes it one that ended
  // short.
  ASSERT_EQ(0, mkfifo(Path("src/pipe").c_str(), 0600));
  const std::string failed = Start("copy", {Path("src")}, Path("dst"));
  ASSERT_EQ(1u, Finished(user_, failed)["errors"].size());
  const std::string succeeded = Start("copy", {Path("src/a")}, Path("a-copy"));
  EXPECT_FALSE(Finished(user_, succeeded).isMember("errors"));

  // "list" moves both into the history; a retry finds them there.
  const RunResult listed = Call(CallArgs(1, "list"));
  ASSERT_EQ(0, listed.exit_code) << listed.out;
  // With the task out of the live store, the retry below can find it only in the history.
  ASSERT_EQ(nullptr, std::unique_ptr<KEL::Task>(KEL::TaskMgr(user_.c_str()).getTask(failed.c_str())));
  // Removes the cause of the failure, so the second run can end without errors.
  ASSERT_EQ(0, unlink(Path("src/pipe").c_str()));
  Json::Value retry;
  retry["taskid"] = failed;
  const std::string again = Started(Method("retry", retry));
  const Json::Value record = Finished(user_, again);
  EXPECT_FALSE(record.isMember("errors")) << record.toStyledString();
  // The retry request holds nothing but the task id, so the destination has to come from the old
  // record.
  EXPECT_EQ(Json::Value(Path("dst")), record["params"]["destination"]);

  // Three ids are refused alike: a task that ended well, one that does not exist and an empty one.
  for (const std::string& id : {succeeded, std::string("Brackenmoor_unknown"), std::string()}) {
    retry["taskid"] = id;
    ExpectError(Method("retry", retry), 120);
  }
}

// However many items fail, the record stays small: the first 100 failures
// and the count of each cause. So "list" carries the task to the panel and
// the history keeps it whole, where a record of every failure once made a
// reply too large to send while the task was disposed of unseen.
TEST_F(CopyMoveCallTest, ATreeOfAQuarterMillionFailuresKeepsASmallRecordThatListAndHistoryCarry) {
  constexpr int kFifos = 250000;
  ASSERT_EQ(0, mkdir(Path("fifos").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("fifos/a-file"), "copied"));
  for (int i = 0; i < kFifos; ++i) ASSERT_EQ(0, mkfifo(Path("fifos/p" + std::to_string(i)).c_str(), 0600));
  const std::string id = Start("copy", {Path("fifos")}, Path("dst"));
  const Json::Value record = Finished(user_, id);
  EXPECT_EQ(100u, record["errors"].size());
  // The count covers every pipe although only the first 100 failures are written out.
  EXPECT_EQ(Json::UInt64(kFifos), record["error_count"].asUInt64());
  // All pipes fail for the same reason, so 250000 failures shrink to one entry with a count.
  ASSERT_EQ(1u, record["error_causes"].size()) << record["error_causes"].toStyledString();
  EXPECT_EQ("not_copied", record["error_causes"][0]["cause"].asString());
  EXPECT_EQ(Json::UInt64(kFifos), record["error_causes"][0]["count"].asUInt64());
  EXPECT_EQ("copied", ReadFile(Path("dst/a-file")));

  const RunResult listed = Call(CallArgs(1, "list"));
  ASSERT_EQ(0, listed.exit_code) << listed.err;
  // The bound is 1 MiB, 1048576 bytes. Even ten bytes for each of the 250000 failures would exceed
  // it, so a reply that listed them all could not pass.
  EXPECT_LT(listed.out.size(), 1u << 20);
  const Json::Value tasks = ReplyOf(listed)["data"]["tasks"];
  ASSERT_EQ(1u, tasks.size());
  EXPECT_EQ(Json::Value(id), tasks[0]["taskid"]);
  // Asked after "list" because that call is what moves a finished task into the history.
  const RunResult history = Call(CallArgs(1, "history", "TORQ.Brackenmoor.TaskControl"));
  ASSERT_EQ(0, history.exit_code) << history.err;
  const Json::Value kept = ReplyOf(history)["data"]["tasks"];
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(Json::UInt64(kFifos), kept[0]["data"]["error_count"].asUInt64());
}

}  // namespace
}  // namespace host
}  // namespace torq
