// The store's quick JSON path against the strict reader on any text: raw
// bytes, or a document written from a generated value and then damaged.
// Whatever the quick path takes, the strict reader takes with the very same
// value, types included; the store's parser as a whole gives the strict
// reader's outcome.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>

#include <cstdint>
#include <string>

#include "common/strict_json.h"
#include "fuzz/json_gen.h"
#include "taskstore/json_fast_path.h"
#include "taskstore/json_text.h"

namespace {

void Require(bool held, const std::string& what, const std::string& text) {
  if (!held) torq_fuzz::Fail("fuzz_store_json", what + " for the text: " + text);
}

// Equality that also holds each number's JsonCpp type equal; NaN never
// reaches here (no JSON text holds one).
bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.isArray() || a.isObject()) {
    if (a.size() != b.size()) return false;
    if (a.isObject() && a.getMemberNames() != b.getMemberNames()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!SameValue(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

std::string Damaged(std::string text, FuzzedDataProvider* input) {
  const int edits = input->ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = input->ConsumeIntegralInRange<size_t>(0, text.size() - 1);
    switch (input->ConsumeIntegralInRange(0, 2)) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, static_cast<char>(input->ConsumeIntegral<uint8_t>())); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

std::string TextFrom(FuzzedDataProvider* input) {
  if (input->ConsumeBool()) return input->ConsumeRemainingBytesAsString();
  torq_fuzz::JsonGen gen(input, {"api", "pid", "path", "Brackenmoor_1", "\xc3\xa9", "\t"});
  return Damaged(KEL::ToJsonText(gen.Any()), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = TextFrom(&input);
  const char* begin = text.data();
  const char* end = begin + text.size();

  Json::Value strict;
  const bool strict_ok = torq::StrictJsonReader().Read(begin, end, &strict);
  Json::Value quick;
  if (KEL::ParseCommonJson(begin, end, &quick)) {
    Require(strict_ok, "the quick path takes what the strict reader refuses", text);
    Require(SameValue(quick, strict), "the quick path reads another value", text);
  }
  Json::Value parsed;
  const bool parsed_ok = KEL::JsonParser().Parse(begin, end, &parsed);
  Require(parsed_ok == strict_ok, "the store's parser gives another verdict", text);
  Require(SameValue(parsed, strict), "the store's parser reads another value", text);
  return 0;
}
