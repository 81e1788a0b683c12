/*
 * Writes log lines to standard error, prefixed with a priority when that stream is the journal's.
 * LogLine asks LogPrefix, which compares the device and inode in JOURNAL_STREAM with those of the
 * descriptor. StreamIdOf and SplitPriority serve the reading side: one names a pipe for a child,
 * the other takes the prefix off the child's lines.
 */
#include "common/log_line.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fd_io.h"

namespace torq {

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  int consumed = 0;
  // The %n stores how many characters were read and is not counted in the result. For "8:42x" it
  // stores 4, and the x found there rejects the value.
  if (std::sscanf(journal_stream, "%llu:%llu%n", &device, &inode, &consumed) != 2 ||
      journal_stream[consumed] != '\0') {
    return false;
  }
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string StreamIdOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool SplitPriority(const std::string& line, LogPriority* priority, std::string* text) {
  if (line.size() < 3 || line[0] != '<' || line[1] < '0' || line[1] > '7' || line[2] != '>') return false;
  // sd-daemon's levels: 0 to 3 are errors or worse, 4 a warning, 5 to 7 news.
  *priority = line[1] <= '3' ? LogPriority::kError : line[1] == '4' ? LogPriority::kWarning : LogPriority::kInfo;
  *text = line.substr(3);
  return true;
}

const char* LogPrefix(LogPriority priority) {
  // Decided at the first call and kept, so redirecting standard error or changing the variable
  // later has no effect.
  static const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  if (!journal) return "";
  switch (priority) {
    case LogPriority::kError:
      return SD_ERR;
    case LogPriority::kWarning:
      return SD_WARNING;
    case LogPriority::kInfo:
      break;
  }
  return SD_INFO;
}

void LogLine(LogPriority priority, const std::string& text) {
  // Joined into one string first, so that prefix, text and newline go out together.
  const std::string line = LogPrefix(priority) + text + '\n';
  // Nowhere is left to report a log that cannot be written.
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace torq
