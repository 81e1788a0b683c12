#include "common/strict_json.h"

#include <cstring>
#include <exception>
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

StrictJsonReader::StrictJsonReader(const StrictJsonOptions& options) : builder_(NewValueBuilder(options)) {}

bool StrictJsonReader::Read(const char* begin, const char* end, Json::Value* value) {
  *value = Json::Value();
  if (!IsStrictJsonText(begin, end)) return false;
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
