// The progress of a copy on a terminal: one line that fits the terminal's
// width, redrawn in place, then the failures and a summary line. When the
// output is no terminal, only the failures and the summary.
#ifndef TORQ_COPY_PROGRESS_BAR_H_
#define TORQ_COPY_PROGRESS_BAR_H_

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "copy/copy_job.h"

namespace torq {
namespace copy {

// "1,234"
std::string GroupThousands(uint64_t number);
// "5.0 GiB"
std::string FormatBytes(uint64_t bytes);

// "[#####.....]  35%  1.2 MiB / 3.4 MiB  12.3 MiB/s  0:41 left  /path/being/copied",
// shortened to fit in `width` columns, path first, then the bar. A speed
// of 0 is shown as unknown.
std::string FormatProgressLine(const CopyProgress& progress, double bytes_per_second, size_t width);

// "copied 1,234 files, 5.0 GiB in 41 s, 3 failed: see above"
std::string FormatSummary(const CopyProgress& progress, size_t failures, bool move, bool stopped, double seconds);

// One line per failed path (the first failure told for it), with the reason
// in words; `move` says "move" where the operation was the copy itself.
std::vector<std::string> FormatFailures(const std::vector<CopyError>& errors, bool move);

// Bytes per second over the last few seconds.
class SpeedMeter {
 public:
  void Add(std::chrono::steady_clock::time_point when, uint64_t bytes);
  double BytesPerSecond() const;

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
};

class ProgressBar {
 public:
  ProgressBar(std::FILE* out, bool move);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Draws when the last drawing is old enough, or the terminal was resized.
  void Draw(const CopyProgress& progress);
  // Clears the bar and prints the failures and the summary.
  void Done(const CopyProgress& progress, const std::vector<CopyError>& errors, bool stopped);

 private:
  void Redraw(const CopyProgress& progress);
  size_t TerminalWidth() const;

  std::FILE* const out_;
  const bool tty_;
  const bool move_;
  const std::chrono::steady_clock::time_point start_;
  struct sigaction saved_winch_ {};
  bool drawn_ = false;
  size_t drawn_columns_ = 0;  // of the line on the screen
  size_t width_ = 0;
  std::chrono::steady_clock::time_point last_draw_;
  SpeedMeter speed_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_PROGRESS_BAR_H_
