/*
 * Tries the quick reader first and passes each text it declines, from its start, to the strict
 * reader; writes values compactly with UTF-8 unescaped.
 */
#include "taskstore/json_text.h"

#include "taskstore/json_fast_path.h"

namespace KEL {

bool JsonParser::Parse(const char* begin, const char* end, Json::Value* value) {
  if (ParseCommonJson(begin, end, value)) return true;
  return reader_.Read(begin, end, value);
}

std::string ToJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace KEL
