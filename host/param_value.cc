#include "host/param_value.h"

#include <json/reader.h>

#include <cctype>
#include <memory>

namespace TORQ {

namespace {

constexpr int kMaxDepth = 256;

// Checks the JSON grammar strictly. JsonCpp alone also takes "-", "0123",
// "+1" and "1." as numbers and raw control bytes inside strings; parameter
// text like that must stay a string.
class StrictJsonGrammar {
 public:
  explicit StrictJsonGrammar(const std::string& text) : text_(text) {}

  bool IsWholeText() {
    SkipBlanks();
    if (!Value(0)) return false;
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool IsDigit() const { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; }

  bool Eat(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  bool Literal(const char* word) {
    for (; *word != '\0'; ++word) {
      if (!Eat(*word)) return false;
    }
    return true;
  }

  bool Value(int depth) {
    if (depth >= kMaxDepth) return false;
    switch (Peek()) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Object(int depth) {
    Eat('{');
    SkipBlanks();
    if (Eat('}')) return true;
    do {
      SkipBlanks();
      if (!String()) return false;
      SkipBlanks();
      if (!Eat(':')) return false;
      SkipBlanks();
      if (!Value(depth)) return false;
      SkipBlanks();
    } while (Eat(','));
    return Eat('}');
  }

  bool Array(int depth) {
    Eat('[');
    SkipBlanks();
    if (Eat(']')) return true;
    do {
      SkipBlanks();
      if (!Value(depth)) return false;
      SkipBlanks();
    } while (Eat(','));
    return Eat(']');
  }

  bool String() {
    if (!Eat('"')) return false;
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\' && !Escape()) return false;
    }
    return false;
  }

  bool Escape() {
    const char c = Peek();
    ++pos_;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u':
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd() || !std::isxdigit(static_cast<unsigned char>(Peek()))) return false;
        }
        return true;
      default:
        return false;
    }
  }

  bool Digits() {
    if (!IsDigit()) return false;
    while (IsDigit()) ++pos_;
    return true;
  }

  bool Number() {
    Eat('-');
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// JsonCpp builds the value once the grammar holds; it still refuses what it
// cannot represent (a lone surrogate, a number out of range).
bool BuildJsonValue(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

}  // namespace

Json::Value ParseParamValue(const std::string& text) {
  Json::Value value;
  if (StrictJsonGrammar(text).IsWholeText() && BuildJsonValue(text, &value)) return value;
  return Json::Value(text);
}

torq::Status ParseParamArg(const std::string& arg, std::string* key, Json::Value* value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    return torq::Status::InvalidArgument("parameter '" + arg + "' is not KEY=VALUE");
  }
  if (eq == 0) return torq::Status::InvalidArgument("parameter '" + arg + "' has an empty name");
  *key = arg.substr(0, eq);
  *value = ParseParamValue(arg.substr(eq + 1));
  return torq::Status::OK();
}

}  // namespace TORQ
