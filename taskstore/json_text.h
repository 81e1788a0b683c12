// Strict JSON text to value and back, as the store keeps its properties.
#ifndef TORQ_TASKSTORE_JSON_TEXT_H_
#define TORQ_TASKSTORE_JSON_TEXT_H_

#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "common/strict_json.h"

namespace KEL {

// Parses by the store's rules: exactly one JSON value by RFC 8259 (any type
// at the top), a repeated key's last value winning. Texts of the common
// shape that producers write are read by a quicker path with the same
// outcome; the strict reader judges the rest. Reuse one parser for many
// texts; it is not thread-safe.
class JsonParser {
 public:
  // False, with `value` null, for anything that is not valid JSON, also for
  // nesting deeper than the reader allows.
  bool Parse(const char* begin, const char* end, Json::Value* value);
  bool Parse(const std::string& text, Json::Value* value) {
    return Parse(text.data(), text.data() + text.size(), value);
  }

 private:
  torq::StrictJsonReader reader_;
};

// One line, no indentation.
std::string ToJsonText(const Json::Value& value);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_JSON_TEXT_H_
