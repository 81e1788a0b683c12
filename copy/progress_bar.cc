/*
 * Keeps one line of progress redrawn in place, and prints failures and a summary at the end. Draw
 * drops calls that come too soon, feeds the SpeedMeter and lets Redraw build the line with
 * FormatProgressLine. The SIGWINCH handler only sets g_resized; Redraw then reads the new width,
 * so the drawing stays outside the handler. Without a terminal Draw does nothing, while Done still
 * prints its lines.
 */
#include "copy/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/printable.h"
#include "copy/failure_reasons.h"

namespace torq {
namespace copy {

namespace {

constexpr size_t kDefaultWidth = 80;
constexpr size_t kLongestBar = 24;
constexpr size_t kShortestBar = 5;
constexpr size_t kShortestPath = 12;
constexpr std::chrono::milliseconds kDrawInterval(100);
constexpr std::chrono::seconds kSpeedWindow(5);

// A signal handler may write this type. It is one flag for the whole process, not one for each
// bar.
volatile sig_atomic_t g_resized = 0;

void NoteResize(int) { g_resized = 1; }

// 75 s gives "1:15" and 3725 s gives "1:02:05".
std::string FormatDuration(double seconds) {
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    if (whole >= 3600) {
      std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
      std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
  }
  return text;
}

// "0:41 left"; "--:-- left" while the speed is not known.
std::string FormatTimeLeft(uint64_t bytes_left, double bytes_per_second) {
  if (bytes_per_second <= 0) return "--:-- left";
  // Adding 0.5 rounds to the nearest second: 1000 bytes at 300 a second give 3.33 and "0:03 left".
  const auto seconds = static_cast<unsigned long long>(static_cast<double>(bytes_left) / bytes_per_second + 0.5);
  char text[48];
  if (seconds >= 100 * 3600) return ">99 h left";
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu left", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu left", seconds / 60, seconds % 60);
  }
  return text;
}

// The end of a path, where its file name is, in at most `columns` columns.
std::string ShortenPath(const std::string& printable, size_t columns) {
  const size_t width = PrintableWidth(printable);
  if (width <= columns) return printable;
  // Three columns go to the dots, so `columns` must be at least 3. A path of 20 columns in 12
  // skips 11 and keeps 9.
  size_t skip = width - (columns - 3);
  size_t start = 0;
  // Skips whole characters.
  while (skip > 0 && start < printable.size()) {
    ++start;
    while (start < printable.size() && (static_cast<unsigned char>(printable[start]) & 0xc0) == 0x80) ++start;
    --skip;
  }
  return "..." + printable.substr(start);
}

}  // namespace

std::string GroupThousands(uint64_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so a comma put in does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatProgressLine(const CopyProgress& progress, double bytes_per_second, size_t width) {
  // At least 1, so that a total of 0 does not divide by zero.
  const uint64_t total = std::max<uint64_t>(progress.total_bytes, 1);
  const uint64_t done = std::min(progress.done_bytes, total);
  // Rounds down, so 100% shows only when done reaches the total: 999 of 1000 gives 99.
  const int percent = static_cast<int>(done * 100 / total);
  char head[16];
  std::snprintf(head, sizeof head, "%3d%%", percent);
  std::string info = std::string(head) + "  " + FormatBytes(progress.copied_bytes) + " / " +
                     FormatBytes(progress.total_bytes) + "  " +
                     (bytes_per_second > 0 ? FormatBytes(static_cast<uint64_t>(bytes_per_second)) + "/s" : "--") +
                     "  " + FormatTimeLeft(total - done, bytes_per_second);
  // Returning here also keeps width - info.size() below from wrapping around.
  if (info.size() > width) return info.substr(0, width);
  // "[" bar "]  " before the numbers.
  size_t bar = std::min(kLongestBar, width / 6);
  // The 4 are the brackets and two spaces. With width 60 and 50 columns of numbers the bar starts
  // at 10, would need 64 in all and shrinks to 6; under 5 it is left out.
  if (bar + 4 + info.size() > width) bar = width - info.size() >= kShortestBar + 4 ? width - info.size() - 4 : 0;
  std::string line;
  if (bar > 0) {
    const size_t filled = static_cast<size_t>(percent) * bar / 100;
    line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]  ";
  }
  line += info;
  const size_t room = width - line.size();
  if (room >= kShortestPath + 2 && !progress.current_path.empty()) {
    line += "  " + ShortenPath(PrintableText(progress.current_path), room - 2);
  }
  return line;
}

// Done passes as `failures` the number of lines it printed, not of errors, so that the count
// matches what stands above.
std::string FormatSummary(const CopyProgress& progress, size_t failures, bool move, bool stopped, double seconds) {
  std::string summary = stopped ? "stopped: " : "";
  summary += move ? "moved " : "copied ";
  summary += GroupThousands(progress.files_copied) + (progress.files_copied == 1 ? " file, " : " files, ");
  summary += FormatBytes(progress.copied_bytes) + " in " + FormatDuration(seconds);
  if (progress.files_skipped > 0) summary += ", " + GroupThousands(progress.files_skipped) + " kept as they were";
  if (failures > 0) summary += ", " + GroupThousands(failures) + " failed: see above";
  return summary;
}

std::vector<std::string> FormatFailures(const std::vector<CopyError>& errors, bool move) {
  std::vector<std::string> lines;
  std::set<std::string> told;
  for (const CopyError& error : errors) {
    // Only the first error of a path is told.
    if (!told.insert(error.path).second) continue;
    const std::string op = error.op == "copy" && move ? "move" : error.op;
    lines.push_back("cannot " + op + " '" + PrintableText(error.path) + "': " + ReasonOf(error).words);
  }
  return lines;
}

// `bytes` is the running total, not the size of a piece. At least two samples stay, so a speed is
// known even when calls are more than 5 s apart.
void SpeedMeter::Add(std::chrono::steady_clock::time_point when, uint64_t bytes) {
  samples_.emplace_back(when, bytes);
  while (samples_.size() > 2 && when - samples_.front().first > kSpeedWindow) samples_.pop_front();
}

// 0 means not known. 10 MiB more over 5 s gives 2 MiB a second.
double SpeedMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

ProgressBar::ProgressBar(std::FILE* out, bool move)
    : out_(out), tty_(::isatty(::fileno(out)) == 1), move_(move), start_(std::chrono::steady_clock::now()) {
  if (!tty_) return;
  struct sigaction action = {};
  action.sa_handler = NoteResize;
  // Lets system calls interrupted by a resize go on, where the kernel can restart them, rather
  // than fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &saved_winch_);
  width_ = TerminalWidth();
}

ProgressBar::~ProgressBar() {
  if (tty_) sigaction(SIGWINCH, &saved_winch_, nullptr);
}

size_t ProgressBar::TerminalWidth() const {
  struct winsize size = {};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultWidth;
  return size.ws_col;
}

void ProgressBar::Draw(const CopyProgress& progress) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool resized = g_resized != 0;
  // The first draw and one after a resize do not wait for the interval. Speed samples are taken
  // only for lines that are drawn.
  if (drawn_ && !resized && now - last_draw_ < kDrawInterval) return;
  last_draw_ = now;
  speed_.Add(now, progress.copied_bytes);
  Redraw(progress);
}

void ProgressBar::Redraw(const CopyProgress& progress) {
  if (g_resized != 0) {
    // Cleared before the width is read, so a resize in between is seen at the next redraw.
    g_resized = 0;
    // With 79 columns drawn and a new width of 40, (79 - 1) / 40 goes up 1 line.
    const size_t width = TerminalWidth();
    // A terminal that reflows its lines wraps a line longer than its new
    // width: go back to where that line began.
    if (drawn_columns_ > width) std::fprintf(out_, "\033[%zuA", (drawn_columns_ - 1) / width);
    width_ = width;
  }
  // Never the last column, where a terminal would wrap.
  const std::string line = FormatProgressLine(progress, speed_.BytesPerSecond(), width_ - 1);
  // Clears to the end of the screen, so nothing of a longer or wrapped line stays.
  std::fprintf(out_, "\r%s\033[J", line.c_str());
  std::fflush(out_);
  drawn_ = true;
  drawn_columns_ = PrintableWidth(line);
}

void ProgressBar::Done(const CopyProgress& progress, const std::vector<CopyError>& errors, bool stopped) {
  if (drawn_) std::fputs("\r\033[J", out_);
  const std::vector<std::string> failures = FormatFailures(errors, move_);
  for (const std::string& failure : failures) std::fprintf(out_, "torq-copy: %s\n", failure.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(out_, "%s\n", FormatSummary(progress, failures.size(), move_, stopped, seconds).c_str());
  std::fflush(out_);
}

}  // namespace copy
}  // namespace torq
