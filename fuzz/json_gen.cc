/*
 * Turns a fuzzer's bytes into JSON values and texts, and gives targets a reader, an equality and a
 * way to fail. Each draw takes its bytes from the one provider shared with the target, so the same
 * input repeats the same values, and reordering draws changes what a saved input means. A value
 * grows by recursion: AnyAt picks a kind, and arrays and objects call it again one level deeper
 * until the depth limit leaves only scalars.
 */
#include "fuzz/json_gen.h"

#include <json/reader.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

namespace torq_fuzz {
namespace {

// Drawn containers start at depths 0 to 3, so at most four nest; with six items each, the deepest
// level holds at most 6^4 = 1296 values.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxItems = 6;

// Reals at the edges of what the readers convert: signed and unsigned 32-
// and 64-bit limits, just inside and outside, and values of no integer.
constexpr double kEdgeReals[] = {
    0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, 3.0, 2147483647.0, 2147483647.5, 2147483648.0,
    -2147483648.0, -2147483648.5, -2147483649.0, 4294967295.0, 4294967296.0,
    9223372036854775807.0, 18446744073709549568.0, 18446744073709551616.0, -1e300, 1e300,
    1e-300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity()};

constexpr int64_t kEdgeIntegers[] = {0, 1, -1, 2, 3, 7, 100, 2147483647, -2147483648LL, 2147483648LL,
                                     -2147483649LL, 4294967295LL, 4294967296LL,
                                     std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::min()};

template <typename T, size_t N>
const T& Pick(FuzzedDataProvider* input, const T (&items)[N]) {
  return items[input->ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// Every character costs one bool, letter or not. The casts to unsigned char matter because the
// ctype functions are undefined for negative values.
std::string ChangeCase(std::string word, FuzzedDataProvider* input) {
  for (char& c : word) {
    if (input->ConsumeBool()) {
      c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                ? std::tolower(static_cast<unsigned char>(c))
                                : std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return word;
}

bool SameReal(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

JsonGen::JsonGen(FuzzedDataProvider* input, std::vector<std::string> words)
    : input_(input), words_(std::move(words)) {
  // Word draws an index up to size() - 1, which would wrap around on an empty list.
  if (words_.empty()) words_.push_back("");
}

const std::string& JsonGen::Word() {
  return words_[input_->ConsumeIntegralInRange<size_t>(0, words_.size() - 1)];
}

// Glue may also lead, trail or stand alone, so splitters meet empty and blank items: words a and b
// can give ",a,,b , ".
std::string JsonGen::WordList() {
  static const char* const kGlue[] = {",", ", ", " ,", ",,", "\t,\n", " , ", "\r\n,"};
  std::string list;
  const size_t count = input_->ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 || input_->ConsumeBool()) list += Pick(input_, kGlue);
    list += Word();
  }
  if (input_->ConsumeBool()) list += Pick(input_, kGlue);
  return list;
}

std::string JsonGen::Text() {
  switch (input_->ConsumeIntegralInRange(0, 4)) {
    case 0: return Word();
    case 1: return ChangeCase(Word(), input_);
    case 2: return WordList();
    case 3: return Word() + input_->ConsumeRandomLengthString(8);
    default: return input_->ConsumeRandomLengthString(16);
  }
}

// NaN and the infinities come only from the edge reals, as ConsumeFloatingPoint stays in the
// finite range; callers that write JSON must filter them out.
Json::Value JsonGen::Number() {
  switch (input_->ConsumeIntegralInRange(0, 5)) {
    case 0: return Json::Value(static_cast<Json::Int64>(Pick(input_, kEdgeIntegers)));
    case 1: return Json::Value(input_->ConsumeIntegralInRange(-3, 20));
    case 2: return Json::Value(static_cast<Json::Int64>(input_->ConsumeIntegral<int64_t>()));
    case 3: return Json::Value(static_cast<Json::UInt64>(input_->ConsumeIntegral<uint64_t>()));
    case 4: return Json::Value(Pick(input_, kEdgeReals));
    default: return Json::Value(input_->ConsumeFloatingPoint<double>());
  }
}

Json::Value JsonGen::Any() { return AnyAt(0); }

Json::Value JsonGen::AnyAt(int depth) {
  // At depth 4 the draw stops at kind 4, which rules out containers and parsed text.
  const int last_kind = depth < kMaxDepth ? 7 : 4;
  switch (input_->ConsumeIntegralInRange(0, last_kind)) {
    case 0: return Json::Value();
    case 1: return Json::Value(input_->ConsumeBool());
    case 2: return Number();
    case 3:
    case 4: return Json::Value(Text());
    case 5: return Array(depth + 1);
    case 6: return Object(depth + 1);
    default: {
      Json::Value value;
      // Parsed text may nest deeper than kMaxDepth, bounded by its 64 bytes. A failed read can
      // leave a partial value, hence the reset to null.
      if (!ReadJsonText(input_->ConsumeRandomLengthString(64), &value)) value = Json::Value();
      return value;
    }
  }
}

Json::Value JsonGen::Array(int depth) {
  Json::Value array(Json::arrayValue);
  const size_t count = input_->ConsumeIntegralInRange<size_t>(0, kMaxItems);
  for (size_t i = 0; i < count; ++i) array.append(AnyAt(depth));
  return array;
}

Json::Value JsonGen::Object(int depth) {
  Json::Value object(Json::objectValue);
  const size_t count = input_->ConsumeIntegralInRange<size_t>(0, kMaxItems);
  for (size_t i = 0; i < count; ++i) {
    const std::string key = input_->ConsumeBool() ? Word() : Text();
    // A repeated key overwrites the earlier member, so the object may end up smaller than count.
    object[key] = AnyAt(depth);
  }
  return object;
}

bool ReadJsonText(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;  // a writer would write them back out
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), value, &errors);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's stack limit
  }
}

bool SameJson(const Json::Value& a, const Json::Value& b) {
  // Readers make non-negative integers signed; 139 is 139 either way.
  const auto is_integer = [](const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue;
  };
  if (is_integer(a) && is_integer(b)) {
    // Settles range before value: -1 and 18446744073709551615 differ here instead of meeting in a
    // conversion, and asInt64 is never asked for a number it can't hold.
    if (a.isInt64() != b.isInt64()) return false;
    return a.isInt64() ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
  }
  // An integer and a real never match, so 1 and 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::realValue:
      return SameReal(a.asDouble(), b.asDouble());
    case Json::arrayValue:
      if (a.size() != b.size()) return false;
      for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        if (!SameJson(a[i], b[i])) return false;
      }
      return true;
    case Json::objectValue:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string key = it.name();
        // With equal sizes and unique keys, finding each key of a in b is enough. isMember comes
        // first because a const lookup of an absent key yields null, which would pass for a null
        // member.
        if (!b.isMember(key) || !SameJson(*it, b[key])) return false;
      }
      return true;
    default:
      return a == b;
  }
}

void Fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  // A trap, unlike an exception, can't be swallowed by a target's catch (...), and control never
  // returns to the caller.
  __builtin_trap();
}

}  // namespace torq_fuzz
