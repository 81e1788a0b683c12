// Strict JSON text to value and back, as the store keeps its properties.
#ifndef TORQ_TASKSTORE_JSON_TEXT_H_
#define TORQ_TASKSTORE_JSON_TEXT_H_

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>

namespace KEL {

// JsonCpp's reader with the store's rules: exactly one JSON value (any type
// at the top), no comments, no trailing text.
std::unique_ptr<Json::CharReader> NewStoreJsonReader();

// Parses by the store's rules. Texts of the common shape that producers
// write are read by a quicker path with the same outcome; JsonCpp's reader
// judges the rest. Reuse one parser for many texts; it is not thread-safe.
class JsonParser {
 public:
  JsonParser();
  // False, with `value` null, for anything that is not valid JSON, also for
  // nesting deeper than the parser allows (which JsonCpp reports by throwing).
  bool Parse(const char* begin, const char* end, Json::Value* value);
  bool Parse(const std::string& text, Json::Value* value) {
    return Parse(text.data(), text.data() + text.size(), value);
  }

 private:
  std::unique_ptr<Json::CharReader> reader_;
  std::string errors_;
};

// One line, no indentation.
std::string ToJsonText(const Json::Value& value);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_JSON_TEXT_H_
