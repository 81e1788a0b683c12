#include "taskstore/json_text.h"

#include <exception>

#include "taskstore/json_fast_path.h"

namespace KEL {

std::unique_ptr<Json::CharReader> NewStoreJsonReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = false;  // "42" is a valid property, as is "{}"
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["skipBom"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

JsonParser::JsonParser() : reader_(NewStoreJsonReader()) {}

bool JsonParser::Parse(const char* begin, const char* end, Json::Value* value) {
  if (ParseCommonJson(begin, end, value)) return true;
  *value = Json::Value();
  bool ok = false;
  try {
    errors_.clear();
    ok = reader_->parse(begin, end, value, &errors_);
  } catch (const std::exception&) {
    ok = false;  // nesting beyond the stack limit
  }
  if (!ok) *value = Json::Value();
  return ok;
}

std::string ToJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace KEL
