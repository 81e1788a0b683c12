// Every file call of a program fails once, in turn, through the preloaded
// shim: root's `kel-task --user U create`, and `torq-copy` copying a small
// tree and moving one across file systems. After each run the outcome is
// an error that says so or a whole result, nothing is lost, and a rerun
// without faults completes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "faults/file_faults.h"
#include "testsupport/copy_trees.h"
#include "testsupport/files.h"
#include "testsupport/subprocess.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace faults {
namespace {

using torq::test::ReadFile;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::WriteFile;

// Runs `run(n)` with no fault (n = 0) to count the calls, then once for
// each call n, and hands each outcome to `check`.
void RunFileFaultLoop(const std::string& name, const std::function<void()>& prepare,
                      const std::function<ShimRun(uint64_t)>& run,
                      const std::function<void(const RunResult&, uint64_t)>& check) {
  prepare();
  const ShimRun counting = run(0);
  check(counting.result, 0);
  for (uint64_t n = 1; n <= counting.calls && !::testing::Test::HasFatalFailure(); ++n) {
    SCOPED_TRACE(name + ", call " + std::to_string(n) + " fails");
    prepare();
    check(run(n).result, n);
  }
  std::printf("[ FAULTS   ] %s: %llu file calls, %llu faults injected\n", name.c_str(),
              static_cast<unsigned long long>(counting.calls), static_cast<unsigned long long>(counting.calls));
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Root makes <root>/<user> for the user when only root may write the root;
// whichever call fails, the user's next producer still gets a store.
TEST(KelTaskFaultLoop, RootsCreateForAUserNeverLeavesWhatRefusesTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  torq::test::TestUser user("torqflt");
  ASSERT_TRUE(user.ok());
  torq::test::TempDir scratch;
  ASSERT_EQ(0, chmod(scratch.path().c_str(), 0755));
  const std::string root = scratch.path() + "/tasks";
  const std::vector<std::string> create = {KEL_TASK_BINARY, "--user", user.name(), "create"};
  RunFileFaultLoop(
      "kel-task --user create",
      [&] {
        RemoveTree(root);
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
      },
      [&](uint64_t n) {
        ShimOptions options;
        options.under = root;
        options.fail_at = n;
        options.env = {"KEL_TASK_ROOT=" + root};
        return RunWithShim(create, options);
      },
      [&](const RunResult& result, uint64_t n) {
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code << result.err;
        if (n == 0) {
          ASSERT_EQ(0, result.exit_code) << result.err;
        }
        struct stat dir;
        if (lstat((root + "/" + user.name()).c_str(), &dir) == 0) {
          EXPECT_EQ(user.uid(), dir.st_uid) << "the user's directory is not hers";
        }
        setenv("KEL_TASK_ROOT", root.c_str(), 1);
        const RunResult next = RunProgram(create);
        unsetenv("KEL_TASK_ROOT");
        EXPECT_EQ(0, next.exit_code) << "the next create fails: " << next.err;
      });
}

// A tree with a hard link across directories, a symbolic link, an empty
// file and modes of its own.
struct TreeFixture {
  static constexpr const char* kFiles[][2] = {
      {"top.txt", "top"}, {"a/x", "linked"}, {"a/empty", ""}, {"b/deep/file", "deep"}};

  static void Build(const std::string& src) {
    for (const char* dir : {"", "/a", "/b", "/b/deep"}) ASSERT_EQ(0, mkdir((src + dir).c_str(), 0750));
    for (const auto& file : kFiles) ASSERT_TRUE(WriteFile(src + "/" + file[0], file[1]));
    ASSERT_EQ(0, link((src + "/a/x").c_str(), (src + "/b/y").c_str()));
    ASSERT_EQ(0, symlink("../top.txt", (src + "/a/link").c_str()));
  }

  // Every final name of the copy holds what its source held.
  static void ExpectNoPartialFile(const std::string& target) {
    for (const auto& file : kFiles) {
      const std::string path = target + "/" + file[0];
      if (Exists(path)) {
        EXPECT_EQ(file[1], ReadFile(path)) << path;
      }
    }
    if (Exists(target + "/b/y")) {
      EXPECT_EQ("linked", ReadFile(target + "/b/y"));
    }
  }

  static void ExpectWhole(const std::string& target) {
    for (const auto& file : kFiles) EXPECT_EQ(file[1], ReadFile(target + "/" + file[0])) << file[0];
    struct stat x;
    struct stat y;
    ASSERT_EQ(0, lstat((target + "/a/x").c_str(), &x));
    ASSERT_EQ(0, lstat((target + "/b/y").c_str(), &y));
    EXPECT_EQ(x.st_ino, y.st_ino) << "a hard link became two files";
    EXPECT_EQ("../top.txt", std::filesystem::read_symlink(target + "/a/link").string());
    EXPECT_TRUE(torq::test::TempFilesIn(target).empty());
  }
};

class CopyFaultLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chmod(scratch_.path().c_str(), 0755));
    work_ = scratch_.path() + "/work";
    ASSERT_EQ(0, mkdir(work_.c_str(), 0755));
    tasks_ = work_ + "/tasks";
    dest_ = work_ + "/dest";
    ASSERT_EQ(0, mkdir(dest_.c_str(), 0755));
  }

  ShimRun Copy(const std::vector<std::string>& args, uint64_t fail_at, const std::string& also_under = "") {
    std::vector<std::string> argv = {TORQ_COPY_BIN, "--wait"};
    argv.insert(argv.end(), args.begin(), args.end());
    ShimOptions options;
    options.under = work_ + (also_under.empty() ? "" : ":" + also_under);
    options.fail_at = fail_at;
    options.env = {"KEL_TASK_ROOT=" + tasks_};
    return RunWithShim(argv, options);
  }

  // The run's task: finished, and with errors exactly when it failed. A
  // failed store shows in the message instead.
  void ExpectTaskTells(const RunResult& result) {
    const std::string db = tasks_ + "/" + torq::test::CurrentUserName() + "/tasks.db";
    const std::string id = result.out.substr(0, result.out.find('\n'));
    // Never finished under an earlier record, which would tell of no end.
    if (torq::test::QuerySql(db, "SELECT finished FROM task WHERE id = '" + id + "'") == "1") {
      EXPECT_EQ("1", torq::test::QuerySql(db, "SELECT count(*) FROM task_property WHERE task_id = '" + id +
                                                    "' AND name = 'data' AND value LIKE '%\"finished_time\"%'"))
          << "finished under an earlier record";
    }
    if (result.exit_code == 0) {
      EXPECT_EQ("1", torq::test::QuerySql(db, "SELECT finished FROM task WHERE id = '" + id + "'"));
      EXPECT_EQ("0", torq::test::QuerySql(db, "SELECT count(*) FROM task_property WHERE task_id = '" + id +
                                                    "' AND name = 'data' AND value LIKE '%\"errors\"%'"));
      return;
    }
    EXPECT_NE("", result.err) << "a failure without a word";
    if (result.err.find("cannot") == std::string::npos) {
      // The copy failed and said where; its task is finished with the error.
      EXPECT_EQ("1", torq::test::QuerySql(db, "SELECT finished FROM task WHERE id = '" + id + "'")) << result.err;
      EXPECT_NE(std::string::npos, result.err.find(work_)) << "no path named: " << result.err;
    }
  }

  torq::test::TempDir scratch_;
  std::string work_;
  std::string tasks_;
  std::string dest_;
};

TEST_F(CopyFaultLoopTest, ACopyFailsWithItsReasonOrIsWholeAndARerunCompletesIt) {
  const std::string src = work_ + "/tree";  // into dest_, also when a rerun finds it there
  TreeFixture::Build(src);
  const std::string target = dest_ + "/tree";
  RunFileFaultLoop(
      "torq-copy of a small tree",
      [&] {
        RemoveTree(target);
        RemoveTree(tasks_);
      },
      [&](uint64_t n) { return Copy({src, dest_}, n); },
      [&](const RunResult& result, uint64_t n) {
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code << result.err;
        if (n == 0) {
          ASSERT_EQ(0, result.exit_code) << result.err;
        }
        ExpectTaskTells(result);
        if (result.exit_code == 0) TreeFixture::ExpectWhole(target);
        TreeFixture::ExpectNoPartialFile(target);
        const ShimRun rerun = Copy({src, dest_}, 0);
        ASSERT_EQ(0, rerun.result.exit_code) << rerun.result.err;
        TreeFixture::ExpectWhole(target);
      });
}

TEST_F(CopyFaultLoopTest, AMoveAcrossFileSystemsRemovesNoSourceBeforeItsCopyIsWhole) {
  torq::test::TempDir other("/dev/shm");
  if (other.path().empty() || !torq::test::OnDifferentFileSystems(other.path(), work_)) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string src = other.path() + "/tree";
  const std::string target = dest_ + "/tree";
  RunFileFaultLoop(
      "torq-copy --move across file systems",
      [&] {
        RemoveTree(target);
        RemoveTree(tasks_);
        RemoveTree(src);
        TreeFixture::Build(src);
      },
      [&](uint64_t n) { return Copy({"--move", src, dest_}, n, other.path()); },
      [&](const RunResult& result, uint64_t n) {
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code << result.err;
        if (n == 0) {
          ASSERT_EQ(0, result.exit_code) << result.err;
        }
        ExpectTaskTells(result);
        // A source that is gone has its whole copy.
        for (const auto& file : TreeFixture::kFiles) {
          if (!Exists(src + "/" + file[0])) {
            EXPECT_EQ(file[1], ReadFile(target + "/" + file[0])) << file[0];
          }
        }
        TreeFixture::ExpectNoPartialFile(target);
        if (result.exit_code == 0) {
          EXPECT_FALSE(Exists(src));
          TreeFixture::ExpectWhole(target);
          return;
        }
        if (Exists(src)) {
          const ShimRun rerun = Copy({"--move", src, dest_}, 0);
          ASSERT_EQ(0, rerun.result.exit_code) << rerun.result.err;
        }
        EXPECT_FALSE(Exists(src));
        for (const auto& file : TreeFixture::kFiles) EXPECT_EQ(file[1], ReadFile(target + "/" + file[0])) << file[0];
      });
}

}  // namespace
}  // namespace faults
}  // namespace torq
