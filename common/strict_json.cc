#include "common/strict_json.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

namespace torq {
namespace {

bool StartsWithByteOrderMark(const char* begin, const char* end) {
  return end - begin >= 3 && static_cast<unsigned char>(begin[0]) == 0xef &&
         static_cast<unsigned char>(begin[1]) == 0xbb && static_cast<unsigned char>(begin[2]) == 0xbf;
}

// JsonCpp builds the value once the grammar holds; its own leniencies
// (leading zeros, "+1", raw control bytes) never come into play then.
std::unique_ptr<Json::CharReader> NewValueBuilder(const StrictJsonOptions& options) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // "42" is a JSON text, as is "{}"
  builder["rejectDupKeys"] = options.refuse_repeated_keys;
  builder["stackLimit"] = options.max_depth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool IsStrictJsonText(const char* begin, const char* end) {
  // nlohmann's reader would skip a byte order mark; the RFC lets a reader
  // refuse one, and a stored text never begins with it.
  if (StartsWithByteOrderMark(begin, end)) return false;
  // It also takes a NUL byte for the end of the input and would accept
  // "1\0anything"; no JSON text holds a raw NUL.
  if (std::memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr) return false;
  return nlohmann::json::accept(begin, end, /*ignore_comments=*/false);
}

bool IsStrictJsonStream(std::istream& in) {
  std::istreambuf_iterator<char> at(in), end;
  if (at != end && static_cast<unsigned char>(*at) == 0xef) {
    // Only a byte order mark begins with this byte outside a string.
    return false;
  }
  return nlohmann::json::accept(at, end, /*ignore_comments=*/false);
}

namespace {

// A byte of a multi-byte sequence stands for one plain character: where
// the grammar allows it (inside a string) so does it allow that character,
// and anywhere else both are refused. JsonCpp then keeps the bytes as sent.
bool IsStrictJsonTextWithRawBytes(const char* begin, const char* end) {
  std::string plain(begin, end);
  for (char& c : plain) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'a';
  }
  return IsStrictJsonText(plain.data(), plain.data() + plain.size());
}

}  // namespace

StrictJsonReader::StrictJsonReader(const StrictJsonOptions& options)
    : raw_bytes_in_strings_(options.raw_bytes_in_strings), builder_(NewValueBuilder(options)) {}

bool StrictJsonReader::Read(const char* begin, const char* end, Json::Value* value) {
  *value = Json::Value();
  const bool grammar_holds =
      raw_bytes_in_strings_ ? IsStrictJsonTextWithRawBytes(begin, end) : IsStrictJsonText(begin, end);
  if (!grammar_holds) return false;
  bool ok = false;
  try {
    errors_.clear();
    ok = builder_->parse(begin, end, value, &errors_);
  } catch (const std::exception&) {
    ok = false;  // nesting beyond the stack limit
  }
  if (!ok) *value = Json::Value();
  return ok;
}

bool ReadStrictJson(const std::string& text, Json::Value* value, const StrictJsonOptions& options) {
  return StrictJsonReader(options).Read(text, value);
}

}  // namespace torq
