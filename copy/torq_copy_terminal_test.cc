// torq-copy --wait as people see it: its bar in a real terminal (tmux) of
// several widths and after a resize, and its output when it has none.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/printable.h"
#include "testsupport/copy_trees.h"
#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace {

using torq::test::RunOptions;
using torq::test::RunProgram;
using torq::test::RunResult;
using torq::test::TempDir;
using torq::test::WriteFile;

constexpr char kTool[] = TORQ_COPY_BIN;
constexpr char kTmux[] = "/usr/bin/tmux";
// A name with a C1 control (as UTF-8 and as a raw byte) and a right-to-left
// override, which must reach the terminal escaped.
const std::string kNastyName = "a\xc2\x9b" "b\xe2\x80\xae" "evil\x9b.bin";

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) {
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// One tmux server of its own, with one session running a command.
class TmuxSession {
 public:
  // A socket per session: a server being killed may still hold the last one.
  TmuxSession(const std::string& command, int width) : socket_(NextSocketName()) {
    const RunResult run = Tmux({"-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", std::to_string(width),
                                "-y", "12", command});
    started_ = run.exit_code == 0;
    error_ = run.err;
  }
  ~TmuxSession() { Tmux({"kill-server"}); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  // The rows on the screen that show something.
  std::vector<std::string> Screen() const { return Rows(Tmux({"capture-pane", "-p", "-t", "s"}).out); }
  bool Resize(int width) const {
    return Tmux({"resize-window", "-t", "s", "-x", std::to_string(width)}).exit_code == 0;
  }

 private:
  RunResult Tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kTmux, "-L", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = torq::test::EnvironmentWithout({"TMUX"});
    options.env->push_back("TERM=xterm-256color");
    return RunProgram(argv, options);
  }

  static std::string NextSocketName() {
    static int sessions = 0;
    return "torq-copy-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
  }

  std::string socket_;
  bool started_ = false;
  std::string error_;
};

size_t RowsWith(const std::vector<std::string>& rows, const std::string& text) {
  size_t count = 0;
  for (const std::string& row : rows) count += row.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The row that shows the bar, "" when none does.
std::string BarRow(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    if (row.find("%  ") != std::string::npos) return row;
  }
  return "";
}

class TorqCopyTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_EQ(0, mkdir(Path("src").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));
    ASSERT_TRUE(WriteFile(Path("src/") + kNastyName, torq::test::PatternBytes(7 << 20, 1)));
  }

  std::string Path(const std::string& relative) const { return scratch_.path() + "/" + relative; }

  // The copy in a shell command line; the scratch paths hold no quotes.
  std::string Command(const std::string& out) const {
    return "env KEL_TASK_ROOT='" + Path("tasks") + "' '" + kTool + "' --wait --bwlimit 2M '" + Path("src") +
           "' '" + Path(out) + "'; echo EXIT=$?; sleep 60";
  }

  // While the copy runs: the task identifier (unless a narrower terminal
  // scrolled it away) and below it one bar, inside `width`.
  static void ExpectOneBar(const TmuxSession& tmux, size_t width) {
    const std::vector<std::string> rows = tmux.Screen();
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.size(), 2u) << ::testing::PrintToString(rows);
    EXPECT_EQ(1u, RowsWith(rows, "%  ")) << ::testing::PrintToString(rows);
    EXPECT_NE(std::string::npos, rows.back().find("%  ")) << rows.back();
    EXPECT_LT(torq::PrintableWidth(rows.back()), width) << rows.back();
    if (rows.size() == 2) {
      EXPECT_EQ(0u, rows[0].rfind("Brackenmoor_", 0)) << rows[0];
    }
  }

  TempDir scratch_;
};

TEST_F(TorqCopyTerminalTest, BarFitsTheTerminalIsRedrawnInPlaceAndEndsInASummary) {
  if (access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  for (const int width : {120, 80, 60}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const std::string out = "out/w" + std::to_string(width);
    TmuxSession tmux(Command(out), width);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(torq::test::WaitUntil([&] { return RowsWith(tmux.Screen(), "/s  ") == 1; }))
        << ::testing::PrintToString(tmux.Screen());
    // Each redraw replaces the bar in place.
    for (int look = 0; look < 3; ++look) {
      const std::string before = BarRow(tmux.Screen());
      ASSERT_TRUE(torq::test::WaitUntil([&] {
        const std::string bar = BarRow(tmux.Screen());
        return !bar.empty() && bar != before;
      })) << ::testing::PrintToString(tmux.Screen());
      ExpectOneBar(tmux, width);
    }
    if (width == 120) {
      const std::vector<std::string> rows = tmux.Screen();
      ASSERT_EQ(2u, rows.size());
      EXPECT_NE(std::string::npos, rows[1].find("a\\u009Bb\\u202Eevil\\x9B.bin")) << rows[1];
      EXPECT_NE(std::string::npos, rows[1].find(" left")) << rows[1];
      ASSERT_TRUE(tmux.Resize(60));
      // The terminal reflows the wide line; the next redraw takes its place.
      ASSERT_TRUE(torq::test::WaitUntil([&] {
        const std::vector<std::string> now = tmux.Screen();
        return now.size() <= 2 && torq::PrintableWidth(BarRow(now)) < 60 && BarRow(now) == now.back();
      })) << ::testing::PrintToString(tmux.Screen());
      ExpectOneBar(tmux, 60);
    }
    // The end waits for the file system's sync, which a busy machine can
    // make long.
    ASSERT_TRUE(torq::test::WaitUntil([&] { return RowsWith(tmux.Screen(), "EXIT=") == 1; }, std::chrono::seconds(120)))
        << ::testing::PrintToString(tmux.Screen());
    // The bar gives way to the summary.
    const std::vector<std::string> done = tmux.Screen();
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(0u, RowsWith(done, "%")) << ::testing::PrintToString(done);
    EXPECT_EQ(0u, done[done.size() - 2].rfind("copied 1 file, 7.0 MiB in ", 0)) << ::testing::PrintToString(done);
    EXPECT_EQ("EXIT=0", done.back());
  }
}

TEST_F(TorqCopyTerminalTest, WithoutATerminalOnlyFailuresAndTheSummaryArePrinted) {
  ASSERT_EQ(0, mkfifo(Path("src/pipe\xe2\x80\xae").c_str(), 0600));
  torq::test::ScopedEnv root("KEL_TASK_ROOT", Path("tasks").c_str());

  const RunResult run = RunProgram({kTool, "--wait", Path("src"), Path("out")});

  EXPECT_EQ(1, run.exit_code);
  const std::string expected = "torq-copy: cannot copy '" + Path("src/pipe\\u202E") +
                               "': only files, directories and symbolic links are copied\n"
                               "copied 1 file, 7.0 MiB in ";
  EXPECT_EQ(expected, run.err.substr(0, expected.size())) << run.err;
  EXPECT_EQ(2u, Rows(run.err).size()) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find('\r'));
  EXPECT_NE(std::string::npos, run.err.find(", 1 failed: see above\n"));
}

}  // namespace
