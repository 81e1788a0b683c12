// JSON read by RFC 8259 exactly, as the store and the host's parameters
// need it: one value, UTF-8, no comments, no lenient numbers, nothing after.
#ifndef TORQ_COMMON_STRICT_JSON_H_
#define TORQ_COMMON_STRICT_JSON_H_

#include <json/reader.h>
#include <json/value.h>

#include <istream>
#include <memory>
#include <string>

namespace torq {

struct StrictJsonOptions {
  // A value nested deeper than this is refused.
  int max_depth = 1000;
  // An object that names one key twice is refused (otherwise the last wins).
  bool refuse_repeated_keys = false;
  // Bytes that are not UTF-8 are taken inside strings and kept as they
  // are: for a document that carries a client's bytes to a module unchanged.
  bool raw_bytes_in_strings = false;
};

// True when the whole text is one JSON text by the RFC's grammar, in UTF-8
// (no byte order mark, no lone surrogate escapes).
bool IsStrictJsonText(const char* begin, const char* end);
// The same test of a text read from `in` to its end, in memory that grows
// with the nesting only: for a text too large to hold.
bool IsStrictJsonStream(std::istream& in);

// Reuse one reader for many texts; it is not thread-safe.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(const StrictJsonOptions& options = StrictJsonOptions());
  // False, with `value` null, for a text that is not JSON, or one that
  // JsonCpp cannot hold (a number out of range, nesting beyond the limit).
  bool Read(const char* begin, const char* end, Json::Value* value);
  bool Read(const std::string& text, Json::Value* value) { return Read(text.data(), text.data() + text.size(), value); }

 private:
  const bool raw_bytes_in_strings_;
  std::unique_ptr<Json::CharReader> builder_;
  std::string errors_;
};

// One text read by a reader of its own: for the few texts of a program
// (a request, a reply, a test's expectation) rather than for a store's many.
bool ReadStrictJson(const std::string& text, Json::Value* value,
                    const StrictJsonOptions& options = StrictJsonOptions());

}  // namespace torq

#endif  // TORQ_COMMON_STRICT_JSON_H_
