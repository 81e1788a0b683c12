/*
 * Checks the exact text the progress, summary and failure formatters return, with no terminal or
 * clock involved. HalfWay builds the snapshot that the progress line cases share. The summary test
 * changes one progress object between calls, so its expectations hold only in the order written.
 */
#include "copy/progress_bar.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/printable.h"

namespace torq {
namespace copy {
namespace {

CopyProgress HalfWay(const std::string& path) {
  CopyProgress progress;
  progress.total_bytes = 6 << 20;
  progress.done_bytes = 3 << 20;
  progress.copied_bytes = 3 << 20;
  progress.current_path = path;
  return progress;
}

TEST(FormatProgressLineTest, FitsEveryWidthAndDropsThePathFirst) {
  // The literal is split because "e" is a hex digit and would otherwise extend the escape before
  // "evil". The path holds a text direction override and a lone 0x9B byte, neither of which may
  // reach the terminal raw.
  const std::string path = "/home/someone/a/rather/long/path/to/a/file/\xe2\x80\xae" "evil\x9b.bin";
  const struct {
    size_t width;
    bool has_bar;
    bool has_path;
  } cases[] = {{20, false, false}, {45, false, false}, {59, true, false}, {79, true, true}, {119, true, true}};
  for (const auto& c : cases) {
    const std::string line = FormatProgressLine(HalfWay(path), 2 << 20, c.width);
    EXPECT_LE(PrintableWidth(line), c.width) << line;
    EXPECT_EQ(c.has_bar, line.rfind("[", 0) == 0) << line;
    EXPECT_EQ(c.has_path, line.find("evil") != std::string::npos) << line;
    EXPECT_EQ(std::string::npos, line.find("\xe2\x80\xae")) << line;
    // 3 MiB remain at 2 MiB/s, which is 1.5 s and is expected as 0:02.
    if (c.width >= 59) {
      EXPECT_NE(std::string::npos, line.find(" 50%  3.0 MiB / 6.0 MiB  2.0 MiB/s  0:02 left")) << line;
    }
  }
  EXPECT_NE(std::string::npos, FormatProgressLine(HalfWay(path), 2 << 20, 119).find("\\u202Eevil\\x9B.bin"));
  // With a speed of 0 no remaining time can be worked out, so dashes stand in for it.
  EXPECT_NE(std::string::npos, FormatProgressLine(HalfWay(""), 0, 79).find("--:-- left"));
}

TEST(FormatSummaryTest, SaysWhatWasDoneInWords) {
  CopyProgress progress;
  progress.files_copied = 1234;
  // The ull suffix matters: 5 << 30 does not fit in an int.
  progress.copied_bytes = 5ull << 30;
  EXPECT_EQ("copied 1,234 files, 5.0 GiB in 41 s, 3 failed: see above", FormatSummary(progress, 3, false, false, 41));
  progress.files_copied = 1;
  progress.copied_bytes = 6;
  progress.files_skipped = 2;
  EXPECT_EQ("moved 1 file, 6 B in 0.2 s, 2 kept as they were", FormatSummary(progress, 0, true, false, 0.2));
  EXPECT_EQ("stopped: copied 1 file, 6 B in 1:05, 2 kept as they were, 1 failed: see above",
            FormatSummary(progress, 1, false, true, 65));
}

TEST(FormatFailuresTest, NamesEachPathOnceWithTheReason) {
  const std::vector<CopyError> errors = {
      {EACCES, "/src/locked", "open", ""},
      {EACCES, "/src/locked", "remove", ""},
      {ENOTSUP, "/src/fifo\xc2\x9b", "copy", "only files, directories and symbolic links are copied"},
  };
  const std::vector<std::string> expected = {
      "cannot open '/src/locked': Permission denied",
      "cannot move '/src/fifo\\u009B': only files, directories and symbolic links are copied"};
  // The second error for /src/locked is dropped, and passing true turns the operation "copy" into
  // "move".
  EXPECT_EQ(expected, FormatFailures(errors, true));
}

}  // namespace
}  // namespace copy
}  // namespace torq
