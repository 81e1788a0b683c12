#include "taskstore/json_fast_path.h"

#include <cstdint>
#include <cstring>

namespace KEL {
namespace {

// Deeper documents are rare enough to leave to the general parser.
constexpr int kMaxDepth = 64;
// Any 18-digit number fits a 64-bit integer; longer ones may not.
constexpr size_t kMaxDigits = 18;

class CommonJsonReader {
 public:
  CommonJsonReader(const char* begin, const char* end) : next_(begin), end_(end) {}

  bool ReadDocument(Json::Value* value) {
    if (!ReadValue(value, 0)) return false;
    SkipSpace();
    return next_ == end_;
  }

 private:
  void SkipSpace() {
    while (next_ != end_ && (*next_ == ' ' || *next_ == '\n' || *next_ == '\r' || *next_ == '\t')) ++next_;
  }

  bool ReadValue(Json::Value* value, int depth) {
    SkipSpace();
    if (next_ == end_) return false;
    switch (*next_) {
      case '{': return depth < kMaxDepth && ReadObject(value, depth + 1);
      case '[': return depth < kMaxDepth && ReadArray(value, depth + 1);
      case '"': return ReadStringValue(value);
      case 't': return ReadLiteral("true", Json::Value(true), value);
      case 'f': return ReadLiteral("false", Json::Value(false), value);
      case 'n': return ReadLiteral("null", Json::Value(), value);
      default: return ReadInteger(value);
    }
  }

  bool ReadLiteral(const char* word, Json::Value literal, Json::Value* value) {
    const size_t size = std::strlen(word);
    if (static_cast<size_t>(end_ - next_) < size || std::memcmp(next_, word, size) != 0) return false;
    next_ += size;
    *value = std::move(literal);
    return true;
  }

  // A string without escapes and without control bytes, in UTF-8: its
  // bytes as they stand.
  bool ReadString(const char** begin, const char** end) {
    const char* start = ++next_;
    while (next_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*next_);
      if (c == '"') {
        *begin = start;
        *end = next_++;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++next_;
      } else if (!SkipUtf8Sequence()) {
        return false;
      }
    }
    return false;
  }

  // One well-formed multi-byte UTF-8 sequence (RFC 3629: no overlong
  // forms, no surrogates, nothing above U+10FFFF).
  bool SkipUtf8Sequence() {
    const unsigned char lead = static_cast<unsigned char>(*next_);
    int trail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      trail = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      trail = 2;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      trail = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (end_ - next_ <= trail) return false;
    for (int i = 1; i <= trail; ++i) {
      const unsigned char c = static_cast<unsigned char>(next_[i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return false;
    }
    next_ += trail + 1;
    return true;
  }

  bool ReadStringValue(Json::Value* value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!ReadString(&begin, &end)) return false;
    *value = Json::Value(begin, end);
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most kMaxDigits digits, with no fraction and no
  // exponent: the general parser makes each of these a signed integer.
  bool ReadInteger(Json::Value* value) {
    const bool negative = *next_ == '-';
    if (negative) ++next_;
    const char* digits = next_;
    while (next_ != end_ && *next_ >= '0' && *next_ <= '9') ++next_;
    const size_t count = static_cast<size_t>(next_ - digits);
    if (count == 0 || count > kMaxDigits || (count > 1 && *digits == '0')) return false;
    if (next_ != end_ && (*next_ == '.' || *next_ == 'e' || *next_ == 'E')) return false;
    int64_t number = 0;
    for (const char* digit = digits; digit != next_; ++digit) number = number * 10 + (*digit - '0');
    *value = Json::Value(static_cast<Json::Int64>(negative ? -number : number));
    return true;
  }

  // After a member or an item: true at the separator, false at the end
  // mark (both consumed); `broken` for anything else.
  bool NextItem(char end_mark, bool* broken) {
    SkipSpace();
    *broken = next_ == end_ || (*next_ != ',' && *next_ != end_mark);
    if (*broken) return false;
    return *next_++ == ',';
  }

  bool AtEmptyEnd(char end_mark) {
    ++next_;
    SkipSpace();
    if (next_ == end_ || *next_ != end_mark) return false;
    ++next_;
    return true;
  }

  bool ReadObject(Json::Value* value, int depth) {
    *value = Json::Value(Json::objectValue);
    if (AtEmptyEnd('}')) return true;
    bool broken = false;
    do {
      SkipSpace();
      const char* key = nullptr;
      const char* key_end = nullptr;
      if (next_ == end_ || *next_ != '"' || !ReadString(&key, &key_end)) return false;
      SkipSpace();
      if (next_ == end_ || *next_++ != ':') return false;
      const Json::ArrayIndex members = value->size();
      Json::Value* member = value->demand(key, key_end);
      // A repeated key is left to the general parser and its rules.
      if (value->size() == members || !ReadValue(member, depth)) return false;
    } while (NextItem('}', &broken));
    return !broken;
  }

  bool ReadArray(Json::Value* value, int depth) {
    *value = Json::Value(Json::arrayValue);
    if (AtEmptyEnd(']')) return true;
    bool broken = false;
    do {
      if (!ReadValue(&value->append(Json::Value()), depth)) return false;
    } while (NextItem(']', &broken));
    return !broken;
  }

  const char* next_;
  const char* const end_;
};

}  // namespace

bool ParseCommonJson(const char* begin, const char* end, Json::Value* value) {
  return CommonJsonReader(begin, end).ReadDocument(value);
}

}  // namespace KEL
