// The lines a program logs on standard error. Under systemd, when standard
// error is the journal's stream, each line starts with its syslog priority
// ("<3>", as sd-daemon.h writes them) so that the journal files it rightly;
// the journal adds the time. In a terminal a line stays as it is.
#ifndef TORQ_COMMON_LOG_LINE_H_
#define TORQ_COMMON_LOG_LINE_H_

#include <string>

namespace torq {

enum class LogPriority { kError, kWarning, kInfo };

// Whether descriptor `fd` is the stream that `journal_stream`, the value of
// JOURNAL_STREAM ("DEVICE:INODE", or null), names.
bool IsJournalStream(int fd, const char* journal_stream);

// "DEVICE:INODE" of the descriptor, as JOURNAL_STREAM names a stream; ""
// when it cannot be told. A program that reads a child's standard error
// hands it this for that pipe, so that the child's lines carry their
// priorities to it.
std::string StreamIdOf(int fd);

// A line that starts with its "<N>": its priority, and the text after the
// prefix in *text. False, and nothing set, for a line without one.
bool SplitPriority(const std::string& line, LogPriority* priority, std::string* text);

// What a line of `priority` starts with: its "<N>" when standard error was
// the journal's stream at the first line, else "".
const char* LogPrefix(LogPriority priority);

// Writes the prefix, `text` and a newline to standard error in one write,
// so that lines of several threads and processes never mix.
void LogLine(LogPriority priority, const std::string& text);

}  // namespace torq

#endif  // TORQ_COMMON_LOG_LINE_H_
