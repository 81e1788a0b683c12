// List parameter splitting. Kept apart from the rest of the library, which
// changes the process, so that handler tests can use it on its own.
#include "wfm/wfm.h"

#include <string>

#include <json/value.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows a half-open range from both ends. For all-blank text begin meets end, so the result is
// empty and AppendItem drops it.
std::string TrimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Trims before testing for emptiness, so "  " is dropped with `trim` and kept without it.
void AppendItem(std::string item, bool trim, Json::Value* items) {
  if (trim) item = TrimBlanks(item);
  if (!item.empty()) items->append(Json::Value(item));
}

void AppendSplit(const std::string& text, const std::string& sep, bool trim, Json::Value* items) {
  // An empty separator would match at `begin` every time without moving it on, and the loop below
  // would never end.
  if (sep.empty()) {
    AppendItem(text, trim, items);
    return;
  }
  size_t begin = 0;
  // With "a::b:c" and "::", the match at 1 yields "a" and moves begin to 3; the tail "b:c" is
  // added after the loop.
  for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, begin)) {
    AppendItem(text.substr(begin, at - begin), trim, items);
    begin = at + sep.size();
  }
  AppendItem(text.substr(begin), trim, items);
}

}  // namespace

Json::Value StringExplodeEx(const Json::Value& value, const char* sep, int /*version*/, bool trim) {
  Json::Value items(Json::arrayValue);
  if (value.isString()) {
    AppendSplit(value.asString(), sep == nullptr ? std::string() : std::string(sep), trim, &items);
  } else if (value.isArray()) {
    for (const Json::Value& element : value) {
      // Strings in an array are not split, so "b,c" stays one item.
      if (element.isString()) AppendItem(element.asString(), trim, &items);
    }
  }
  return items;
}
