// torq-copy stopped by signals mid-copy, and moves of files that change
// while they are moved: nothing lost, no debris, a task that says so.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/child_process.h"
#include "common/spawn.h"
#include "testsupport/copy_trees.h"
#include "taskstore/kel_task.h"
#include "testsupport/files.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/tmpfs_mount.h"

namespace {

using torq::test::TempFilesIn;
using torq::test::TreeDigest;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::TempDir;
using torq::test::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr char kTool[] = TORQ_COPY_BIN;

// torq-copy started in the background, its output to files; killed and
// reaped by the destructor if the test did not wait for it.
class RunningTool {
 public:
  // Output goes to files rather than pipes, so the tool cannot block on a full pipe and out() and
  // err() can be read while it still runs.
  RunningTool(const std::string& out_dir, const std::vector<std::string>& args) : out_dir_(out_dir) {
    torq::SpawnOptions options;
    options.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .Open(STDOUT_FILENO, out_dir + "/stdout", O_WRONLY | O_CREAT | O_TRUNC)
        .Open(STDERR_FILENO, out_dir + "/stderr", O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    torq::Spawn(argv, options, &child_);
  }

  pid_t pid() const { return child_.pid(); }
  // 128 + signal when killed.
  int Wait() {
    int status = 0;
    // -1 means the wait itself failed; no exit status of a program equals it.
    return child_.Wait(&status).ok() ? torq::ExitCodeOf(status) : -1;
  }
  std::string out() const { return torq::test::ReadFile(out_dir_ + "/stdout"); }
  std::string err() const { return torq::test::ReadFile(out_dir_ + "/stderr"); }

 private:
  std::string out_dir_;
  torq::ChildProcess child_;
};

// Gives each test its own scratch directory with a task root, a place for tool output and an
// existing destination "out". As "out" exists, copying "src" into it yields "out/src".
class TorqCopyStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = scratch_.path();
    // Set before any tool starts, so that the tool and this process can work with the same task
    // root.
    ASSERT_EQ(0, setenv("KEL_TASK_ROOT", (base_ + "/tasks").c_str(), 1));
    ASSERT_EQ(0, mkdir((base_ + "/logs").c_str(), 0700));
    ASSERT_EQ(0, mkdir((base_ + "/out").c_str(), 0755));
  }

  std::string Path(const std::string& relative) const { return base_ + "/" + relative; }

  // A tree of a few MiB with its own modes and times.
  void MakeSource() {
    const std::string src = Path("src");
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0750));
    // Even numbers land in src and odd ones in src/sub: file0, sub/file1, file2, sub/file3. At 3
    // MiB each that is 12 MiB, so a limit of 4M per second keeps the copy busy for about three
    // seconds, long enough to be signalled.
    for (unsigned i = 0; i < 4; ++i) {
      const std::string file = src + (i % 2 == 0 ? "/file" : "/sub/file") + std::to_string(i);
      ASSERT_TRUE(WriteFile(file, torq::test::PatternBytes(3 << 20, i)));
      ASSERT_EQ(0, chmod(file.c_str(), i == 0 ? 0600 : 0644));
    }
    // Directory times are set last, because creating files inside a directory updates its
    // modification time. The 5 ns make that time more than a whole number of seconds.
    for (const std::string& dir : {src + "/sub", src}) {
      const struct timespec times[2] = {{1000000000, 0}, {1000000000, 5}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, dir.c_str(), times, 0));
    }
  }

  static std::vector<std::string> TaskIds() {
    KEL::TaskMgr store(torq::test::CurrentUserName().c_str());
    std::vector<std::string> ids;
    for (const Json::Value& id : store.getAllTaskId()) ids.push_back(id.asString());
    return ids;
  }

  static std::unique_ptr<KEL::Task> GetTask(const std::string& id) {
    KEL::TaskMgr store(torq::test::CurrentUserName().c_str());
    return std::unique_ptr<KEL::Task>(store.getTask(id.c_str()));
  }

  // Waits until `ready` holds, for at most 30 s.
  static bool WaitFor(const std::function<bool()>& ready) {
    // The sleep sits in the loop's step, so a condition that already holds returns at once. The
    // steady clock keeps the deadline unaffected by changes to the system time.
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (ready()) return true;
    }
    return false;
  }

  // The copy has a file in hand: its temporary file is there.
  bool CopyInProgress() const { return !TempFilesIn(Path("out")).empty(); }

  // Checks the task of a run stopped by a signal.
  void ExpectStoppedTask(const std::string& id, pid_t worker) {
    const std::unique_ptr<KEL::Task> task = GetTask(id);
    ASSERT_NE(nullptr, task);
    EXPECT_TRUE(task->isFinished());
    const Json::Value data = task->getProperty("data");
    EXPECT_TRUE(data["cancelled"].asBool()) << data.toStyledString();
    EXPECT_EQ(worker, data["pid"].asInt());
    EXPECT_TRUE(data["pid_start"].isUInt64() && data["pid_start"].asUInt64() > 0) << data.toStyledString();
    // Exactly one error is expected, for the file in hand when the signal came; files not yet
    // started must not be listed. The rfind with position 0 below tests for a prefix.
    ASSERT_EQ(1u, data["errors"].size()) << data.toStyledString();
    EXPECT_EQ(0u, data["errors"][0]["path"].asString().rfind(Path("src/"), 0)) << data.toStyledString();
    EXPECT_TRUE(data["errors"][0]["code"].isInt());
  }

  // The same copy again completes it, and cleans up after the stopped one.
  void ExpectRerunCompletes() {
    // No rate limit this time, as nothing has to interrupt this run.
    const RunResult again = RunProgram({kTool, "--wait", Path("src"), Path("out")});
    EXPECT_EQ(0, again.exit_code) << again.err;
    EXPECT_EQ(TreeDigest(Path("src")), TreeDigest(Path("out/src")));
    // This matters most after SIGKILL, when the dead run had no chance to drop its temporary file
    // and this run has to remove it.
    EXPECT_TRUE(TempFilesIn(Path("out")).empty());
  }

  TempDir scratch_;
  std::string base_;
};

// Each case goes through the same steps: build a source, start a slowed copy, signal it once a
// temporary file shows, check the outcome, then copy again. SIGKILL cannot be caught, so for it
// only the exit code and the second run are checked.
TEST_F(TorqCopyStopTest, SignalMidCopyLeavesNoDebrisAndTheSameCopyAgainCompletesIt) {
  const struct {
    int signal_number;
    bool recorded;  // a signal that can be caught ends the task itself
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    std::filesystem::remove_all(Path("src"));
    std::filesystem::remove_all(Path("out/src"));
    MakeSource();
    // A failed ASSERT inside MakeSource returns from that helper only, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    // Earlier cases and their second runs make tasks too, so the check below compares with this
    // count instead of expecting one task.
    const size_t tasks_before = TaskIds().size();
    RunningTool run(Path("logs"), {"--wait", "--bwlimit", "4M", Path("src"), Path("out")});
    ASSERT_TRUE(WaitFor([&] { return CopyInProgress(); })) << run.err();

    ASSERT_EQ(0, kill(run.pid(), c.signal_number));

    // A caught SIGTERM makes the tool itself exit with 128 + 15 = 143; for SIGKILL, ExitCodeOf has
    // to turn the killed status into 128 + 9 = 137.
    EXPECT_EQ(128 + c.signal_number, run.Wait()) << run.err();
    if (c.recorded) {
      EXPECT_TRUE(TempFilesIn(Path("out")).empty());
      EXPECT_NE(std::string::npos, run.err().find("stopped: copied")) << run.err();
      const std::vector<std::string> ids = TaskIds();
      ASSERT_EQ(tasks_before + 1, ids.size());
      const std::string id = run.out().substr(0, run.out().find('\n'));
      // With --wait the tool does the copying itself, so the worker recorded in the task is the
      // process started here.
      ExpectStoppedTask(id, run.pid());
    }
    ExpectRerunCompletes();
  }
}

// Without --wait the tool returns while a process it forked goes on copying. That worker is no
// child of this test and cannot be waited for, so its pid comes from the task and its end is seen
// by polling.
TEST_F(TorqCopyStopTest, DetachedWorkerStopsOnSigtermAndFinishesItsTask) {
  MakeSource();
  if (HasFatalFailure()) return;
  const RunResult start = RunProgram({kTool, "--bwlimit", "4M", Path("src"), Path("out")});
  ASSERT_EQ(0, start.exit_code) << start.err;
  const std::string id = start.out.substr(0, start.out.find('\n'));
  pid_t worker = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::unique_ptr<KEL::Task> task = GetTask(id);
    // A task that is not there, or has no pid yet, gives 0 and keeps the wait going.
    worker = task ? task->getProperty("data")["pid"].asInt() : 0;
    return worker > 0 && CopyInProgress();
  }));

  ASSERT_EQ(0, kill(worker, SIGTERM));

  ASSERT_TRUE(WaitFor([&] { return GetTask(id) && GetTask(id)->isFinished(); }));
  ExpectStoppedTask(id, worker);
  EXPECT_TRUE(WaitFor([&] { return TempFilesIn(Path("out")).empty(); }));
  ExpectRerunCompletes();
}

// Lines "N\n" appended one open-write-close at a time, as a logger does,
// until stopped or until the file's directory is gone.
class LineWriter {
 public:
  explicit LineWriter(const std::string& path, unsigned first) : path_(path), next_(first) {
    // Started in the constructor's body, when every member the loop uses has been initialised.
    thread_ = std::thread([this] { Loop(); });
  }
  ~LineWriter() { Stop(); }
  // The number after the last line written.
  unsigned Stop() {
    // May be called more than once: the destructor calls it again, and by then the thread is no
    // longer joinable. After the join the returned number is final.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return next_;
  }
  unsigned next() const { return next_; }
  bool ended() const { return ended_; }

 private:
  void Loop() {
    while (!stop_) {
      // O_CREAT makes a new log when the old one was moved away but its directory remains. Once
      // the directory is gone the open fails, which ends the loop.
      const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) break;
      const std::string line = std::to_string(next_) + "\n";
      const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      if (!written) break;
      // Counted only after a complete write, so next_ never includes a line that did not reach the
      // file.
      ++next_;
    }
    ended_ = true;
  }

  const std::string path_;
  std::atomic<unsigned> next_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A missing file gives an empty set, and a line read twice counts once.
std::set<unsigned> LinesOf(const std::string& path) {
  std::set<unsigned> lines;
  std::ifstream in(path);
  for (unsigned line; in >> line;) lines.insert(line);
  return lines;
}

// Moves a tree while a logger keeps appending to one of its files, then checks that each line is
// in the copy, in the source or in both. Several rounds vary where in the move the appends fall.
TEST_F(TorqCopyStopTest, MovingAGrowingFileAcrossFileSystemsNeverLosesALine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mount_point = Path("tmpfs");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0755));
  // The source lies on a file system of its own, so a plain rename cannot move it and the tool has
  // to copy and then remove.
  torq::test::TmpfsMount tmpfs(mount_point, "size=256m");
  ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
  constexpr unsigned kFirstLines = 300000;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "tree" + std::to_string(round);
    const std::string src = mount_point + "/" + name;
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_TRUE(WriteFile(src + "/other", torq::test::PatternBytes(1 << 20, round)));
    std::string first;
    for (unsigned line = 0; line < kFirstLines; ++line) first += std::to_string(line) + "\n";
    ASSERT_TRUE(WriteFile(src + "/log", first));
    LineWriter writer(src + "/log", kFirstLines);

    const RunResult move = RunProgram({kTool, "--move", "--wait", src, Path("out")});
    // The logger goes on after the move, unless its directory went.
    const unsigned at_move_end = writer.next();
    // Waits for over 100 more lines, so that appends made after the move are part of the check
    // too; a logger whose directory went has ended and is not waited for.
    EXPECT_TRUE(WaitFor([&] { return writer.next() > at_move_end + 100 || writer.ended(); }));
    const unsigned written = writer.Stop();

    // Looked at only after the logger has stopped, since it could otherwise still create the file.
    const bool source_kept = access((src + "/log").c_str(), F_OK) == 0;
    std::set<unsigned> found = LinesOf(Path("out/" + name + "/log"));
    const std::set<unsigned> kept = LinesOf(src + "/log");
    // A log kept at the source shares lines with its copy; merging the sets counts those once.
    found.insert(kept.begin(), kept.end());
    EXPECT_EQ(written, found.size()) << move.err;
    // Together with the size check this proves there is no gap: 300,250 different numbers whose
    // largest is 300,249 can only be 0 to 300,249.
    EXPECT_EQ(written - 1, found.empty() ? 0 : *found.rbegin());
    // The file that could be moved whole is gone from the source.
    EXPECT_EQ(torq::test::ReadFile(Path("out/" + name + "/other")), torq::test::PatternBytes(1 << 20, round));
    // Nothing writes to "other", so it must be moved even when the log stays behind.
    EXPECT_FALSE(access((src + "/other").c_str(), F_OK) == 0);
    // Kept because it changed while it was copied, or made anew by the
    // logger once it was moved: then its directory cannot go.
    if (source_kept) {
      // A log left at the source makes the move incomplete, so the tool must report failure,
      // naming either the log itself or the directory it could not remove.
      EXPECT_EQ(1, move.exit_code) << move.err;
      EXPECT_TRUE(move.err.find("log': ") != std::string::npos || move.err.find("'" + src + "': ") != std::string::npos)
          << move.err;
    }
  }
}

}  // namespace
