#include "taskstore/store_log.h"

#include <syslog.h>

#include <cstring>
#include <utility>

#include "common/printable.h"

namespace KEL {
namespace internal {
namespace {

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

void LogError(const char* file, int line, const std::string& message) {
  std::string text = BaseName(file);
  text += ':';
  text += std::to_string(line);
  text += ' ';
  // Table names and paths in a message are the user's bytes: a newline
  // among them must not start a forged line.
  text += torq::PrintableText(message);
  if (Sink()) {
    Sink()(text);
  } else {
    syslog(LOG_ERR, "%s", text.c_str());
  }
}

void SetLogSink(std::function<void(const std::string&)> sink) { Sink() = std::move(sink); }

}  // namespace internal
}  // namespace KEL
