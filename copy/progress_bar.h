// The progress of a copy on a terminal: one line redrawn in place on a tty,
// otherwise a line now and then (for logs).
#ifndef TORQ_COPY_PROGRESS_BAR_H_
#define TORQ_COPY_PROGRESS_BAR_H_

#include <chrono>
#include <cstdio>
#include <string>

#include "copy/copy_job.h"

namespace torq {
namespace copy {

// `text` with control characters shown as '?', so that a file name cannot
// drive the terminal.
std::string PrintableText(const std::string& text);

// "[#######.............]  35%  1.2 MiB / 3.4 MiB  /path/being/copied"
std::string FormatProgressLine(const CopyProgress& progress);

class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Draws when the last drawing is old enough.
  void Draw(const CopyProgress& progress);
  // The final state, ending the line.
  void Done(const CopyProgress& progress);

 private:
  void Print(const CopyProgress& progress);

  std::FILE* const out_;
  const bool tty_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_PROGRESS_BAR_H_
