// StringExplodeEx on any JSON value, separator, version and trim flag: it
// never throws, always answers an array of non-empty strings, trims them
// when asked, and takes every item from the value it was given.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/json_gen.h"
#include "wfm/wfm.h"

namespace {

void Require(bool held, const std::string& what) {
  if (!held) torq_fuzz::Fail("fuzz_string_explode", what);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Leftmost occurrences that do not overlap, as a split sees them.
size_t CountOccurrences(const std::string& text, const std::string& sep) {
  size_t count = 0;
  for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at + sep.size())) ++count;
  return count;
}

void CheckItems(const Json::Value& items, bool trim) {
  Require(items.isArray(), "not an array");
  for (const Json::Value& item : items) {
    Require(item.isString(), "an item that is not a string");
    const std::string text = item.asString();
    Require(!text.empty(), "an empty item");
    Require(!trim || Trimmed(text) == text, "an untrimmed item");
  }
}

// The items stand in the text in order, apart from one another and from
// the separators between them; untrimmed, items and separators make up the
// whole text.
void CheckSplitOfString(const std::string& text, const std::string& sep, bool trim, const Json::Value& items) {
  size_t from = 0;
  size_t item_bytes = 0;
  for (const Json::Value& item : items) {
    const std::string piece = item.asString();
    const size_t at = text.find(piece, from);
    Require(at != std::string::npos, "an item that is not in the text, in order");
    Require(sep.empty() || piece.find(sep) == std::string::npos, "an item holds the separator");
    from = at + piece.size();
    item_bytes += piece.size();
  }
  if (sep.empty()) {
    Require(items.size() <= 1, "split without a separator");
    return;
  }
  if (!trim) {
    Require(item_bytes + CountOccurrences(text, sep) * sep.size() == text.size(),
            "items and separators do not make up the text");
  }
}

// Each item is one of the array's strings (trimmed when asked), in order.
void CheckSplitOfArray(const Json::Value& array, bool trim, const Json::Value& items) {
  Json::ArrayIndex next = 0;
  for (const Json::Value& item : items) {
    bool found = false;
    while (!found && next < array.size()) {
      const Json::Value& element = array[next++];
      found = element.isString() && (trim ? Trimmed(element.asString()) : element.asString()) == item.asString();
    }
    Require(found, "an item that is not one of the array's strings, in order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  torq_fuzz::JsonGen gen(&input, {",", ", ", " ", "\t", "a", "Brackenmoor_1", "sharemove2", ";", ",,"});
  const bool null_separator = input.ConsumeIntegralInRange(0, 15) == 0;
  const std::string sep = null_separator ? std::string() : input.ConsumeBool() ? gen.Word() : input.ConsumeRandomLengthString(3);
  const int version = input.ConsumeIntegral<int>();
  const bool trim = input.ConsumeBool();
  const Json::Value value = input.ConsumeBool() ? Json::Value(gen.Text() + gen.Text() + gen.Text()) : gen.Any();

  Json::Value items;
  try {
    items = StringExplodeEx(value, null_separator ? nullptr : sep.c_str(), version, trim);
  } catch (...) {
    torq_fuzz::Fail("fuzz_string_explode", "an exception escaped");
  }
  CheckItems(items, trim);
  // The separator reaches the splitter as a C string.
  const std::string c_sep = sep.c_str();
  if (value.isString()) {
    CheckSplitOfString(value.asString(), c_sep, trim, items);
  } else if (value.isArray()) {
    CheckSplitOfArray(value, trim, items);
  } else {
    Require(items.empty(), "items from a value that is neither a string nor an array");
  }
  return 0;
}
