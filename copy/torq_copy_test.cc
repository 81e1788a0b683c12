// The torq-copy command, run as a child process against a scratch task store.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/unique_fd.h"
#include "testsupport/copy_trees.h"
#include "taskstore/kel_task.h"
#include "testsupport/files.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "wfm/wfm.h"

namespace {

using torq::test::CurrentUserName;
using torq::test::ReadFile;
using torq::test::RunOptions;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::TempDir;
using torq::test::TestUser;
using torq::test::WriteFile;
using torq::test::TempFilesIn;
using torq::test::TreeDigest;

// Builds small trees in a scratch directory, runs the tool on them as a child process, and judges
// it by its exit code, its output, the files it leaves and the task record it stores. The fixture
// points KEL_TASK_ROOT into the scratch directory, so the tests can open the same store the child
// wrote. With `--wait` the child does the copy itself and the record is complete when it returns;
// without it a detached worker carries on, and the test has to poll. Modes and times are set last
// when a tree is built, because adding entries changes a directory's own time.
constexpr char kTool[] = TORQ_COPY_BIN;

// Looks at a link itself and not its target. A failure is recorded but does not stop the test; the
// caller then gets a struct of zeros.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// A dangling link counts as existing, since its target is not looked up.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The first entry is the access time, set 100 seconds earlier so that the two times cannot be
// mistaken for each other. A link gets the time itself, not its target. The assertion leaves just
// this helper, so a caller goes on after a failure.
void SetMtime(const std::string& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds - 100, 0}, {seconds, nanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Every entry below `root`, relative to it.
std::set<std::string> TreeEntries(const std::string& root) {
  std::set<std::string> entries;
  // The iterator lists links to directories but does not descend into them, and it leaves out
  // `root` itself. An empty directory therefore gives an empty set.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

class TorqCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = scratch_.path();
    // A copy run as another user has to be able to pass through this directory.
    ASSERT_EQ(0, chmod(base_.c_str(), 0755));
    task_root_ = base_ + "/tasks";
    // The umask can take bits away from the mode given to mkdir, so the final mode is set with
    // chmod.
    ASSERT_EQ(0, mkdir(task_root_.c_str(), 0700));
    // Any user the tool runs as makes its own store below it.
    ASSERT_EQ(0, chmod(task_root_.c_str(), 01777));
    // Must be set before a child is started or a store opened, as both look the root up from here.
    ASSERT_EQ(0, setenv("KEL_TASK_ROOT", task_root_.c_str(), 1));
  }

  // Runs before the fixture's members are destroyed, so the scratch directory still exists when
  // the workers are killed. The list is empty unless a test put a detached worker in it and
  // stopped before clearing it.
  void TearDown() override {
    // A detached worker still running after a failed check must not outlive
    // its files.
    for (const pid_t pid : workers_) kill(pid, SIGKILL);
  }

  // Puts the tool's path in front of `args`. A null `as_user` leaves the child with the identity
  // of the test.
  static RunResult Tool(const std::vector<std::string>& args, const TestUser* as_user = nullptr) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    if (as_user != nullptr) options.identity = as_user->identity();
    return RunProgram(argv, options);
  }

  std::string Path(const std::string& relative) const { return base_ + "/" + relative; }

  // Opens the store anew for each call, so tasks made by a child since the last call are seen.
  static std::vector<std::string> TaskIds(const std::string& user) {
    KEL::TaskMgr store(user.c_str());
    const Json::Value ids = store.getAllTaskId();
    std::vector<std::string> result;
    for (const Json::Value& id : ids) result.push_back(id.asString());
    return result;
  }

  // The caller owns the task, which outlives the store object used to fetch it. Poll by calling
  // this again, as the detached test does, and check the result for null before use.
  static std::unique_ptr<KEL::Task> GetTask(const std::string& user, const std::string& id) {
    KEL::TaskMgr store(user.c_str());
    return std::unique_ptr<KEL::Task>(store.getTask(id.c_str()));
  }

  // The one task that the run printed, once it is there.
  static std::unique_ptr<KEL::Task> PrintedTask(const std::string& user, const RunResult& run) {
    // Without a newline the whole output becomes the identifier, and the next check then fails.
    // Together they demand exactly one line on standard output.
    const std::string id = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(id + "\n", run.out);
    EXPECT_EQ(0u, id.rfind("Brackenmoor_", 0)) << id;
    // The store must hold this task and no other, so this helper suits tests that start a single
    // task.
    EXPECT_EQ(std::vector<std::string>{id}, TaskIds(user));
    return GetTask(user, id);
  }

  TempDir scratch_;
  std::string base_;
  std::string task_root_;
  std::string user_ = CurrentUserName();
  // Process ids for TearDown to kill; cleared by the test once its worker has finished.
  std::vector<pid_t> workers_;
};

// What the tree test builds, each with its mode and modification time.
struct TreeFile {
  const char* path;
  mode_t mode;
  size_t size;  // 0 for a directory
};

// The paths must begin with "src", because the test cuts off those three characters to find each
// copy. The modes differ, and one file is empty, so a copy that falls back on default modes shows
// up.
const TreeFile kTreeFiles[] = {
    {"src/top.txt", 0644, 100000},   {"src/run.sh", 0755, 3000},
    {"src/a/b/deep.bin", 0600, 300000}, {"src/a/b/empty", 0640, 0},
};
// The 0555 directory has entries but gives its owner no write permission, so an ordinary user's
// copy must have write access while filling it and set the final mode afterwards.
const TreeFile kTreeDirs[] = {{"src/a/b", 0555, 0}, {"src/a", 0750, 0}, {"src", 0711, 0}};
// Counted in the task's total but not in its processed size, since this file cannot be read.
constexpr size_t kLockedSize = 5000;

TEST_F(TorqCopyTest, CopiesTreeKeepingLinksModesAndTimesAndReportsWhatFailed) {
  // Root reads any file, so the copy runs as a user who cannot read one.
  std::unique_ptr<TestUser> user;
  if (geteuid() == 0) {
    user = std::make_unique<TestUser>("copyt");
    ASSERT_TRUE(user->ok()) << "cannot create a test user";
  }
  // Tasks are filed under the user the tool runs as, which is the test user when the test itself
  // runs as root.
  const std::string store_user = user ? user->name() : user_;
  ASSERT_EQ(0, mkdir(Path("src").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("src/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("src/a/b").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("outside").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("outside/secret.txt"), "not to be copied"));
  // Starts with the unreadable file, which the loop below does not add: 5000 + 100000 + 3000 +
  // 300000 + 0 = 408000. Links and the fifo add nothing.
  uint64_t total = kLockedSize;
  unsigned seed = 1;
  for (const TreeFile& file : kTreeFiles) {
    // Each file gets its own seed, so contents swapped between files would be noticed.
    ASSERT_TRUE(WriteFile(Path(file.path), torq::test::PatternBytes(file.size, seed++)));
    total += file.size;
  }
  ASSERT_TRUE(WriteFile(Path("src/locked.txt"), torq::test::PatternBytes(kLockedSize, 99)));
  ASSERT_EQ(0, symlink("a/b/deep.bin", Path("src/link_in").c_str()));
  ASSERT_EQ(0, symlink("../outside/secret.txt", Path("src/link_out").c_str()));
  ASSERT_EQ(0, symlink("nowhere", Path("src/a/dangling").c_str()));
  ASSERT_EQ(0, mkfifo(Path("src/fifo").c_str(), 0644));
  if (user) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("src"))) {
      // Changes the links themselves; following link_out would hand over the file outside the
      // tree.
      ASSERT_EQ(0, lchown(entry.path().c_str(), user->uid(), user->gid()));
    }
    // The iterator above does not yield the top directory, so it needs its own call.
    ASSERT_EQ(0, chown(Path("src").c_str(), user->uid(), user->gid()));
  }
  for (const TreeFile& file : kTreeFiles) ASSERT_EQ(0, chmod(Path(file.path).c_str(), file.mode));
  // With no permission bits even the owner cannot open the file, as long as that owner is not
  // root.
  ASSERT_EQ(0, chmod(Path("src/locked.txt").c_str(), 0));
  // Every entry gets a time of its own, 1000 seconds after the previous one: the links from
  // 1000001000 to 1000003000, the files up to 1000007000, the directories up to 1000010000 for
  // src. A time copied from the wrong entry then differs.
  time_t when = 1000000000;
  for (const char* link : {"src/link_in", "src/link_out", "src/a/dangling"}) SetMtime(Path(link), when += 1000, 5);
  for (const TreeFile& file : kTreeFiles) SetMtime(Path(file.path), when += 1000, 123456789);
  for (const TreeFile& dir : kTreeDirs) {
    ASSERT_EQ(0, chmod(Path(dir.path).c_str(), dir.mode));
    SetMtime(Path(dir.path), when += 1000, 42);
  }
  ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));
  if (user) {
    ASSERT_EQ(0, chown(Path("out").c_str(), user->uid(), user->gid()));
  }

  // Whole seconds on both sides of the run, between which the recorded finishing time must lie.
  const time_t started = time(nullptr);
  // out/copy does not exist yet, so it becomes the copy of src itself and the entries appear
  // directly below it, without a src level.
  const RunResult run = Tool({"--wait", Path("src"), Path("out/copy")}, user.get());
  const time_t ended = time(nullptr);

  // One status covers the whole run: two entries fail, yet the others must still have been copied.
  EXPECT_EQ(1, run.exit_code) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("locked.txt")) << run.err;
  // The unreadable file and the fifo are missing on purpose. Comparing the full set also catches a
  // temporary file left behind.
  const std::set<std::string> expected = {"top.txt", "run.sh", "a", "a/b", "a/b/deep.bin", "a/b/empty",
                                          "a/dangling", "link_in", "link_out"};
  EXPECT_EQ(expected, TreeEntries(Path("out/copy"))) << run.err;
  for (const TreeFile& file : kTreeFiles) {
    // Skips "src", so "src/a/b/empty" is looked for at "out/copy/a/b/empty".
    const std::string copy = Path(std::string("out/copy") + (file.path + 3));
    EXPECT_EQ(ReadFile(Path(file.path)), ReadFile(copy)) << copy;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("out/copy"))) {
    const std::string copy = entry.path().string();
    // Swaps the prefix back, so "out/copy/a/b" is compared with "src/a/b".
    const std::string source = Path("src") + copy.substr(Path("out/copy").size());
    const struct stat from = Lstat(source);
    const struct stat to = Lstat(copy);
    // The mode includes the file type, so a link that was copied as a regular file fails here too.
    EXPECT_EQ(from.st_mode, to.st_mode) << copy;
    EXPECT_EQ(from.st_mtim.tv_sec, to.st_mtim.tv_sec) << copy;
    EXPECT_EQ(from.st_mtim.tv_nsec, to.st_mtim.tv_nsec) << copy;
  }
  // The loop does not visit the top directory, so it is compared separately.
  EXPECT_EQ(Lstat(Path("src")).st_mode, Lstat(Path("out/copy")).st_mode);
  EXPECT_EQ(Lstat(Path("src")).st_mtim.tv_nsec, Lstat(Path("out/copy")).st_mtim.tv_nsec);
  // The link text must be kept as it is, even though from out/copy it now leads to out/outside,
  // which does not exist.
  EXPECT_EQ(std::filesystem::path("../outside/secret.txt"), std::filesystem::read_symlink(Path("out/copy/link_out")));
  EXPECT_EQ(std::filesystem::path("a/b/deep.bin"), std::filesystem::read_symlink(Path("out/copy/link_in")));
  EXPECT_EQ(std::set<std::string>{"secret.txt"}, TreeEntries(Path("outside")));

  const std::unique_ptr<KEL::Task> task = PrintedTask(store_user, run);
  ASSERT_NE(nullptr, task);
  EXPECT_TRUE(task->isFinished());
  // Progress reaches 100 although entries failed. The default of -1 makes a missing property fail
  // the check.
  EXPECT_EQ(100.0, task->getDoubleProperty("progress", -1));
  const Json::Value data = task->getProperty("data");
  EXPECT_EQ("TORQ.Brackenmoor.CopyMove", data["api"].asString());
  EXPECT_EQ("start", data["method"].asString());
  EXPECT_EQ(1, data["version"].asInt());
  EXPECT_EQ(Path("src"), data["params"]["sources"][0].asString());
  EXPECT_EQ(1u, data["params"]["sources"].size());
  EXPECT_EQ(Path("out/copy"), data["params"]["destination"].asString());
  EXPECT_FALSE(data["params"]["move"].asBool());
  EXPECT_EQ(Path("out/copy"), data["path"].asString());
  EXPECT_EQ(total, data["total"].asUInt64());
  // 408000 - 5000 = 403000 bytes: the unreadable file stays in the total but was not processed.
  EXPECT_EQ(total - kLockedSize, data["processed_size"].asUInt64());
  // With `--wait` the started process does the work itself, so the record carries its own process
  // id.
  EXPECT_EQ(run.pid, data["pid"].asInt());
  EXPECT_LE(started, data["finished_time"].asInt64());
  EXPECT_GE(ended, data["finished_time"].asInt64());
  // Keyed by path, so the order in which failures were reported does not matter.
  std::map<std::string, int> errors;
  for (const Json::Value& error : data["errors"]) errors[error["path"].asString()] = error["code"].asInt();
  const std::map<std::string, int> expected_errors = {
      {Path("src/locked.txt"), WFM_ERR_NOT_PERMITTED},
      {Path("src/fifo"), WfmParseErrnoToError(ENOTSUP, "", "")}};
  EXPECT_EQ(expected_errors, errors);
}

TEST_F(TorqCopyTest, DetachedWorkerWithRateLimitCanBeWatchedUntilItFinishes) {
  // 3 MiB at a rate of 1M takes about three seconds, long enough for a look every 50 ms to catch
  // the copy half done.
  constexpr size_t kSize = 3 << 20;
  ASSERT_EQ(0, mkdir(Path("src").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("src/one.bin"), torq::test::PatternBytes(kSize / 2, 7)));
  ASSERT_TRUE(WriteFile(Path("src/two.bin"), torq::test::PatternBytes(kSize / 2, 8)));

  const RunResult run = Tool({"--bwlimit", "1M", Path("src"), Path("dst")});

  ASSERT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("", run.err);
  const std::string id = run.out.substr(0, run.out.find('\n'));
  bool seen_running = false;
  pid_t worker = 0;
  std::unique_ptr<KEL::Task> task;
  // When the two minutes run out the loop ends with an unfinished task, and the check after it
  // fails.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    // The task is fetched again in each round to see what the worker has written since.
    task = GetTask(user_, id);
    ASSERT_NE(nullptr, task);
    if (task->isFinished()) break;
    const double progress = task->getDoubleProperty("progress", -1);
    const Json::Value data = task->getProperty("data");
    EXPECT_FALSE(data.isMember("errors"));
    // The command returns once the worker has named itself.
    ASSERT_TRUE(data.isMember("pid"));
    // Done on the first look at the running worker; its id is stored at once so that TearDown can
    // kill it if a later check fails.
    if (worker == 0) {
      worker = data["pid"].asInt();
      workers_.push_back(worker);
      EXPECT_NE(run.pid, worker);  // the worker, not the command that started it
      // Its start time, by which a later reader tells it from a process
      // that took its pid over.
      const std::string stat = ReadFile("/proc/" + std::to_string(worker) + "/stat");
      // The second field of this file is the command name in parentheses, which may itself hold
      // spaces or parentheses. Splitting therefore starts after the last ")" and the space behind
      // it, at field 3. Index 19 is then field 22, the process's start time.
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
      if (after_name.size() > 19) {
        EXPECT_EQ(after_name[19], std::to_string(data["pid_start"].asUInt64()));
      }
      const pid_t session = getsid(worker);
      // A worker that has ended since the task was read has no session to ask for, so -1 is passed
      // over.
      if (session != -1) {
        EXPECT_EQ(worker, session);  // in a session of its own
      }
    }
    // Stays true once a value strictly between 0 and 100 was seen; 0 or 100 alone would not prove
    // that progress is reported along the way.
    seen_running = seen_running || (progress > 0 && progress < 100);
  }
  ASSERT_TRUE(task->isFinished());
  EXPECT_TRUE(seen_running);
  // The worker is done, and its process id may be given to another process, which TearDown must
  // not kill.
  workers_.clear();
  const Json::Value data = task->getProperty("data");
  EXPECT_EQ(worker, data["pid"].asInt());
  EXPECT_EQ(kSize, data["total"].asUInt64());
  EXPECT_EQ(kSize, data["processed_size"].asUInt64());
  EXPECT_FALSE(data.isMember("errors"));
  EXPECT_EQ(ReadFile(Path("src/one.bin")), ReadFile(Path("dst/one.bin")));
  EXPECT_EQ(ReadFile(Path("src/two.bin")), ReadFile(Path("dst/two.bin")));
}

TEST_F(TorqCopyTest, MoveWithinOneFileSystemIsARename) {
  ASSERT_EQ(0, mkdir(Path("src").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("src/file"), "moved"));
  ASSERT_EQ(0, mkdir(Path("into").c_str(), 0755));
  // A rename keeps the inode number while a copy gets a new one, so this number tells the two
  // apart afterwards.
  const ino_t inode = Lstat(Path("src")).st_ino;

  // The directory "into" exists, so src is moved inside it under its own name.
  const RunResult run = Tool({"--move", "--wait", Path("src"), Path("into")});

  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_FALSE(Exists(Path("src")));
  EXPECT_EQ(inode, Lstat(Path("into/src")).st_ino);
  EXPECT_EQ("moved", ReadFile(Path("into/src/file")));
  const std::unique_ptr<KEL::Task> task = PrintedTask(user_, run);
  ASSERT_NE(nullptr, task);
  EXPECT_TRUE(task->isFinished());
  const Json::Value data = task->getProperty("data");
  EXPECT_TRUE(data["params"]["move"].asBool());
  // The five bytes of "moved" count as processed although the rename copied no data.
  EXPECT_EQ(5u, data["total"].asUInt64());
  EXPECT_EQ(5u, data["processed_size"].asUInt64());
  EXPECT_FALSE(data.isMember("errors"));
}

TEST_F(TorqCopyTest, MoveAcrossFileSystemsRemovesOnlyWhatWasCopied) {
  TempDir other("/dev/shm");
  // The test needs a real crossing between file systems, where rename cannot work and the tool has
  // to copy and then remove.
  if (other.path().empty() || !torq::test::OnDifferentFileSystems(other.path(), base_)) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string src = other.path() + "/tree";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0700));
  ASSERT_TRUE(WriteFile(src + "/sub/file", "across"));
  ASSERT_EQ(0, link((src + "/sub/file").c_str(), (src + "/hard").c_str()));
  ASSERT_EQ(0, symlink("sub/file", (src + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((src + "/fifo").c_str(), 0644));

  const RunResult run = Tool({"--move", "--wait", src, Path("moved")});

  EXPECT_EQ(1, run.exit_code) << run.err;
  EXPECT_EQ("across", ReadFile(Path("moved/sub/file")));
  // Both names moved, still one file: the removal of the first name changed
  // the second one's link count, and it was moved all the same.
  EXPECT_EQ(Lstat(Path("moved/sub/file")).st_ino, Lstat(Path("moved/hard")).st_ino);
  EXPECT_EQ(std::filesystem::path("sub/file"), std::filesystem::read_symlink(Path("moved/link")));
  EXPECT_EQ(0700u, Lstat(Path("moved/sub")).st_mode & 07777);
  // The fifo could not be moved, so it and the directory holding it stay.
  EXPECT_EQ(std::set<std::string>{"fifo"}, TreeEntries(src));
  const std::unique_ptr<KEL::Task> task = PrintedTask(user_, run);
  ASSERT_NE(nullptr, task);
  const Json::Value data = task->getProperty("data");
  ASSERT_EQ(1u, data["errors"].size());
  EXPECT_EQ(src + "/fifo", data["errors"][0]["path"].asString());
  // The six bytes of "across" count once for each of the two names: 6 + 6 = 12.
  EXPECT_EQ(12u, data["processed_size"].asUInt64());
}

// Links in directories that are done one after the other: by the time the
// copy reaches a later link, the move has removed the earlier ones, and the
// source's link count no longer shows that it had any.
TEST_F(TorqCopyTest, MoveAcrossFileSystemsKeepsHardLinksInEitherDirection) {
  TempDir other("/dev/shm");
  if (other.path().empty() || !torq::test::OnDifferentFileSystems(other.path(), base_)) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The first round goes from /dev/shm to the scratch directory and the second goes back.
  // Different names, "links" and "moved", keep the rounds apart.
  for (const bool to_shm : {false, true}) {
    SCOPED_TRACE(to_shm ? "to /dev/shm" : "from /dev/shm");
    const std::string from = (to_shm ? base_ : other.path()) + "/links";
    const std::string to = (to_shm ? other.path() : base_) + "/moved";
    // The empty string comes first and makes the top directory, which the other three need.
    for (const char* dir : {"", "/a", "/b", "/c"}) ASSERT_EQ(0, mkdir((from + dir).c_str(), 0755));
    ASSERT_TRUE(WriteFile(from + "/a/x", "one file"));
    ASSERT_EQ(0, link((from + "/a/x").c_str(), (from + "/b/y").c_str()));
    ASSERT_EQ(0, link((from + "/a/x").c_str(), (from + "/c/z").c_str()));

    const RunResult run = Tool({"--move", "--wait", from, to});

    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_FALSE(Exists(from));
    const struct stat x = Lstat(to + "/a/x");
    // Exactly the three names a/x, b/y and c/z; a separate copy of one of them would lower the
    // count, and a leftover extra name would raise it.
    EXPECT_EQ(3u, x.st_nlink);
    EXPECT_EQ(x.st_ino, Lstat(to + "/b/y").st_ino);
    EXPECT_EQ(x.st_ino, Lstat(to + "/c/z").st_ino);
    EXPECT_EQ("one file", ReadFile(to + "/c/z"));
  }
}

// One refused command line, with the status it must give and a piece of text its error output must
// contain.
struct BadCall {
  std::vector<std::string> args;  // "@" stands for the scratch directory
  int exit_code;
  const char* message;
};

TEST_F(TorqCopyTest, RefusesBadCallsBeforeMakingATask) {
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("dir/sub").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("file"), "x"));
  ASSERT_TRUE(WriteFile(Path("other"), "y"));
  ASSERT_EQ(0, mkdir(Path("alt").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("alt/file"), "z"));
  // Status 2 goes with a wrong command line: too few paths, a bad rate or an unknown option.
  // Status 1 goes with paths that do not fit together. Shortened options such as "--mov" are
  // refused, not completed. In the "both" case two sources named "file" would land on the same
  // dir/file.
  const BadCall calls[] = {
      {{}, 2, "at least one source"},
      {{"@/file"}, 2, "at least one source"},
      {{"--bwlimit", "fast", "@/file", "@/copy"}, 2, "bad rate"},
      {{"--bwlimit", "0", "@/file", "@/copy"}, 2, "bad rate"},
      {{"--bwlimit", "5T", "@/file", "@/copy"}, 2, "bad rate"},
      {{"--bogus", "@/file", "@/copy"}, 2, "unknown option '--bogus'; try 'torq-copy --help'"},
      {{"--mov", "@/file", "@/copy"}, 2, "unknown option '--mov'"},
      {{"--bwlimit=2M", "@/file", "@/copy"}, 2, "unknown option '--bwlimit=2M'"},
      {{"-mx", "@/file", "@/copy"}, 2, "unknown option '-mx'"},
      {{"@/missing", "@/copy"}, 1, "No such file or directory"},
      {{"@/file", "@/missing", "@/dir"}, 1, "No such file or directory"},
      {{"@/dir", "@/dir/sub"}, 1, "into itself"},
      {{"@/dir", "@/dir/sub/new"}, 1, "into itself"},
      {{"--move", "@/dir", "@/dir/sub"}, 1, "cannot move a directory"},
      {{"@/dir", "@"}, 1, "same directory"},
      {{"@/file", "@/file"}, 1, "same file"},
      {{"@/file", "@/other", "@/nodir"}, 1, "not a directory"},
      {{"@/file", "@/alt/file", "@/dir"}, 1, "both"},
      {{"@/file", "@/nodir/copy"}, 1, "does not exist"},
      {{"@/dir", "@/file"}, 1, "cannot overwrite non-directory"},
  };
  for (const BadCall& call : calls) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& arg : call.args) {
      // "@/file" becomes the scratch path followed by "/file", and "@" alone the scratch directory
      // itself. `shown` keeps the short form for messages.
      args.push_back(arg[0] == '@' ? base_ + arg.substr(1) : arg);
      shown += " " + arg;
    }
    const RunResult run = Tool(args);
    EXPECT_EQ(call.exit_code, run.exit_code) << shown;
    EXPECT_NE(std::string::npos, run.err.find(call.message)) << shown << ": " << run.err;
    if (call.exit_code == 2) {
      EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << "one line: " << run.err;
    }
    // A refused call prints no task identifier, which a script might otherwise pick up.
    EXPECT_EQ("", run.out) << shown;
  }
  // Checked once after all calls: none of them may have left a task behind.
  EXPECT_TRUE(TaskIds(user_).empty());
  EXPECT_EQ((std::set<std::string>{"sub"}), TreeEntries(Path("dir")));
  EXPECT_EQ("x", ReadFile(Path("file")));
}

// The mode is set by chmod because the umask applies to mkdir. Adding an entry later changes the
// directory's time, so a caller who needs this time must set it again.
void MakeDir(const std::string& path, mode_t mode, time_t mtime) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  SetMtime(path, mtime, 777);
}

// A tree as people have them: a few large files, a sparse one, hard links
// across directories, links, odd modes, and 10,000 small files.
void MakeRealisticTree(const std::string& src) {
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  for (unsigned big = 0; big < 3; ++big) {
    // Sizes of 5 MiB plus 0, 1 and 2 bytes, so the last block is not always full.
    ASSERT_TRUE(WriteFile(src + "/big" + std::to_string(big), torq::test::PatternBytes((5 << 20) + big, big)));
  }
  {
    const std::string sparse = src + "/sparse.img";
    torq::UniqueFd fd(open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    // Gives the file its 64 MiB without writing data. The two writes then fill one spot at 20 MiB
    // and the last three bytes, leaving holes before and between them.
    ASSERT_EQ(0, ftruncate(fd.get(), 64 << 20));
    ASSERT_EQ(6, pwrite(fd.get(), "middle", 6, 20 << 20));
    ASSERT_EQ(3, pwrite(fd.get(), "end", 3, (64 << 20) - 3));
  }
  for (unsigned dir = 0; dir < 100; ++dir) {
    const std::string sub = src + "/d" + std::to_string(dir);
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    for (unsigned file = 0; file < 100; ++file) {
      // Sizes run from 0 bytes for d0/f0 to 99 * 7 + 99 * 13 = 1980 for d99/f99, and each file has
      // its own seed.
      ASSERT_TRUE(WriteFile(sub + "/f" + std::to_string(file), torq::test::PatternBytes(dir * 7 + file * 13, dir * 100 + file)));
    }
  }
  ASSERT_EQ(0, link((src + "/d1/f1").c_str(), (src + "/d2/hard").c_str()));
  ASSERT_EQ(0, link((src + "/d1/f1").c_str(), (src + "/hard-top").c_str()));
  ASSERT_EQ(0, link((src + "/big0").c_str(), (src + "/d3/big-again").c_str()));
  ASSERT_EQ(0, symlink("d1/f1", (src + "/to-f1").c_str()));
  // Set after the contents are written, since writing to a file can clear its set-user-ID bit.
  ASSERT_EQ(0, chmod((src + "/d4/f4").c_str(), 04750));
  // Has to come after the directory's files are made, as it takes away the write permission.
  ASSERT_EQ(0, chmod((src + "/d5").c_str(), 0555));
  ASSERT_EQ(0, chmod((src + "/d6").c_str(), 0700));
  // Giving files to another user takes root, so other users test the tree without foreign owners.
  if (geteuid() == 0) {
    ASSERT_EQ(0, lchown((src + "/d7/f7").c_str(), 4321, 4321));
    ASSERT_EQ(0, lchown((src + "/to-f1").c_str(), 4321, 4322));
    ASSERT_EQ(0, chown((src + "/d8").c_str(), 4321, 4321));
  }
  SetMtime(src + "/to-f1", 1100000000, 1);
  SetMtime(src + "/d9", 1200000000, 2);
  // Last, because each entry made directly in src changed its time.
  SetMtime(src, 1300000000, 3);
}

TEST_F(TorqCopyTest, TreeCopyEqualsCpA) {
  const std::string src = Path("src");
  MakeRealisticTree(src);
  // A failed assertion in the helper returns from the helper alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  const RunResult reference = RunProgram({"/bin/cp", "-a", src, Path("by-cp")});
  ASSERT_EQ(0, reference.exit_code) << reference.err;

  const RunResult run = Tool({"--wait", src, Path("by-torq")});

  ASSERT_EQ(0, run.exit_code) << run.err;
  const std::map<std::string, std::string> expected = TreeDigest(Path("by-cp"));
  // 10,000 small files, 3 large ones, the sparse one, 100 directories, 3 extra hard link names,
  // and 2 for the link to-f1 and the top directory: 10,109. Checking the reference first keeps two
  // empty digests from passing as equal.
  EXPECT_EQ(10000u + 3 + 1 + 100 + 3 + 2, expected.size());
  EXPECT_EQ(expected, TreeDigest(Path("by-torq")));
  // The holes stay holes.
  EXPECT_LT(Lstat(Path("by-torq/sparse.img")).st_blocks * 512, 1 << 20);
  // Names that are not directories count as files here: 10,000 + 3 + 1 + 3 hard links + 1 symbolic
  // link = 10,008.
  EXPECT_EQ("copied 10,008 files, ", run.err.substr(0, 21)) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("torq-copy:")) << run.err;
}

TEST_F(TorqCopyTest, LaterRunRemovesDeadRunsLeftoversAndSetsModesOfDirectoriesThatExisted) {
  MakeDir(Path("src"), 0755, 1000000000);
  MakeDir(Path("src/sub"), 0750, 1000001000);
  ASSERT_TRUE(WriteFile(Path("src/sub/file"), "data"));
  // Writing the file into the directory changed the time that MakeDir had set.
  SetMtime(Path("src/sub"), 1000001000, 777);
  // What an interrupted run leaves: private directories and a temporary file.
  ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("out/src").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("out/src/sub").c_str(), 0700));
  const pid_t dead = torq::test::PidOfAnExitedChild();
  ASSERT_GT(dead, 0);
  // The name carries the process id of the run that made the file. One id here belongs to a child
  // that has exited, the other to this test, which is still running; "x" is no process id at all.
  const std::string dead_temp = ".torq-copy." + std::to_string(dead) + ".3.part";
  const std::string live_temp = ".torq-copy." + std::to_string(getpid()) + ".3.part";
  for (const std::string& name : {dead_temp, live_temp, std::string(".torq-copy.x.3.part")}) {
    ASSERT_TRUE(WriteFile(Path("out/src/sub/") + name, "partial"));
  }
  // Another leftover directly in the destination, which has to be cleared as well as those deeper
  // down.
  ASSERT_TRUE(WriteFile(Path("out/") + dead_temp, "partial"));

  // Merges into the out/src that already exists, whose directories are still 0700 and must end as
  // 0755 and 0750.
  const RunResult run = Tool({"--wait", Path("src"), Path("out")});

  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_FALSE(Exists(Path("out/") + dead_temp));
  EXPECT_FALSE(Exists(Path("out/src/sub/") + dead_temp));
  // Another live run's work, and names that only look alike, stay.
  EXPECT_TRUE(Exists(Path("out/src/sub/") + live_temp));
  EXPECT_TRUE(Exists(Path("out/src/sub/.torq-copy.x.3.part")));
  for (const char* dir : {"src", "src/sub"}) {
    EXPECT_EQ(Lstat(Path(dir)).st_mode, Lstat(Path("out/") + dir).st_mode) << dir;
    EXPECT_EQ(Lstat(Path(dir)).st_mtim.tv_sec, Lstat(Path("out/") + dir).st_mtim.tv_sec) << dir;
  }
}

TEST_F(TorqCopyTest, NoClobberAndUpdateKeepWhatTheyShould) {
  // No-clobber keeps the target whatever its age, while update keeps just a newer one. The last
  // row repeats `--wait`, which is passed anyway, and so shows the plain behaviour: the target is
  // replaced.
  const struct {
    const char* option;
    bool target_newer;
    bool replaced;
  } cases[] = {{"-n", false, false}, {"--no-clobber", true, false}, {"-u", true, false},
               {"--update", false, true}, {"--wait", false, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string src = dir.path() + "/file";
    const std::string dst = dir.path() + "/copy";
    ASSERT_TRUE(WriteFile(src, "new"));
    ASSERT_TRUE(WriteFile(dst, "old"));
    SetMtime(src, 1500000000, 0);
    // The source is dated 1500000000, so the target is 100 million seconds newer or older.
    SetMtime(dst, c.target_newer ? 1600000000 : 1400000000, 0);
    const RunResult run = Tool({"--wait", c.option, src, dst});
    // Keeping a file as it was is not a failure, so the status is 0 in every case.
    EXPECT_EQ(0, run.exit_code) << c.option << run.err;
    EXPECT_EQ(c.replaced ? "new" : "old", ReadFile(dst)) << c.option;
    // The summary must mention kept files exactly when the target was kept.
    EXPECT_EQ(!c.replaced, run.err.find("1 kept as they were") != std::string::npos) << c.option << run.err;
  }
}

TEST_F(TorqCopyTest, TrailingSlashOnALinkToADirectoryCopiesTheDirectory) {
  ASSERT_EQ(0, mkdir(Path("real").c_str(), 0755));
  ASSERT_TRUE(WriteFile(Path("real/inside"), "x"));
  ASSERT_EQ(0, symlink("real", Path("linkS").c_str()));
  ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));

  // The slash makes the tool follow the link, but the copy still takes the link's name, out/linkS.
  EXPECT_EQ(0, Tool({"--wait", Path("linkS/"), Path("out/")}).exit_code);
  // Without the slash the link itself is copied, and out/plain is a link again.
  EXPECT_EQ(0, Tool({"--wait", Path("linkS"), Path("out/plain")}).exit_code);

  EXPECT_TRUE(S_ISDIR(Lstat(Path("out/linkS")).st_mode));
  EXPECT_EQ("x", ReadFile(Path("out/linkS/inside")));
  EXPECT_TRUE(S_ISLNK(Lstat(Path("out/plain")).st_mode));
  // The source link must not have been replaced by the directory it leads to.
  EXPECT_TRUE(S_ISLNK(Lstat(Path("linkS")).st_mode));
}

TEST_F(TorqCopyTest, HelpNamesEveryOptionAndVersionPrints) {
  const RunResult help = Tool({"--help"});
  EXPECT_EQ(0, help.exit_code);
  for (const char* option : {"--move", "-n, --no-clobber", "-u, --update", "--bwlimit", "--wait", "--help",
                             "--version", "Example:", "Exit status"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;
  }
  const RunResult version = Tool({"--version"});
  EXPECT_EQ(0, version.exit_code);
  EXPECT_EQ(0u, version.out.rfind("torq-copy ", 0)) << version.out;
  // Neither call may leave a task in the store.
  EXPECT_TRUE(TaskIds(user_).empty());
}

}  // namespace
