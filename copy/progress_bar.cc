#include "copy/progress_bar.h"

#include <unistd.h>

#include <algorithm>

namespace torq {
namespace copy {

namespace {

constexpr int kBarWidth = 20;
constexpr size_t kPathWidth = 40;
constexpr std::chrono::milliseconds kTtyInterval(100);
constexpr std::chrono::seconds kLogInterval(2);

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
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

// Long paths keep their end, where the file name is.
std::string ShortenPath(const std::string& path) {
  if (path.size() <= kPathWidth) return PrintableText(path);
  return "..." + PrintableText(path.substr(path.size() - (kPathWidth - 3)));
}

}  // namespace

std::string PrintableText(const std::string& text) {
  std::string printable = text;
  for (char& c : printable) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return printable;
}

std::string FormatProgressLine(const CopyProgress& progress) {
  const uint64_t total = std::max<uint64_t>(progress.total_bytes, 1);
  const int percent = static_cast<int>(std::min<uint64_t>(100, progress.done_bytes * 100 / total));
  const int filled = percent * kBarWidth / 100;
  char head[16];
  std::snprintf(head, sizeof head, "] %3d%%  ", percent);
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + head +
         FormatBytes(progress.copied_bytes) + " / " + FormatBytes(progress.total_bytes) + "  " +
         ShortenPath(progress.current_path);
}

ProgressBar::ProgressBar(std::FILE* out) : out_(out), tty_(::isatty(::fileno(out)) == 1) {}

void ProgressBar::Draw(const CopyProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration interval = tty_ ? std::chrono::steady_clock::duration(kTtyInterval)
                                                            : std::chrono::steady_clock::duration(kLogInterval);
  if (drawn_ && now - last_draw_ < interval) return;
  last_draw_ = now;
  Print(progress);
}

void ProgressBar::Done(const CopyProgress& progress) {
  Print(progress);
  if (tty_) std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::Print(const CopyProgress& progress) {
  drawn_ = true;
  // On a tty the line is redrawn in place and cleared to its end.
  if (tty_) {
    std::fprintf(out_, "\r%s\033[K", FormatProgressLine(progress).c_str());
  } else {
    std::fprintf(out_, "%s\n", FormatProgressLine(progress).c_str());
  }
  std::fflush(out_);
}

}  // namespace copy
}  // namespace torq
