/*
 * Turns arbitrary bytes into text fit for a terminal or a JSON record. PrintableText and
 * ValidUtf8Text share one loop: DecodeUtf8 measures the sequence at the front, the loop writes it
 * out as it is or in another form, and then cuts it off. A length of 0 marks a bad byte, and
 * exactly one byte is then consumed, so the loop always moves on.
 */
#include "common/printable.h"

#include <cstdint>
#include <cstdio>

namespace torq {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point; 0 when the first byte does not begin one.
size_t DecodeUtf8(std::string_view text, uint32_t* code_point) {
  // Reads the first byte unchecked, so `text` must not be empty; both callers loop only while it
  // is not.
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t value;
  uint32_t lowest;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    // 0xc0 and 0xc1 could begin only overlong forms, so they are left out. For "\xc3\xa9" the
    // value starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    length = 2, value = lead & 0x1fu, lowest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0fu, lowest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07u, lowest = 0x10000;
  } else {
    // A continuation byte with no lead before it, 0xc0, 0xc1, or 0xf5 and above.
    return 0;
  }
  // A sequence cut off by the end of the text; checked before the loop below reads past it.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3fu);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  if (value < lowest || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
  *code_point = value;
  return length;
}

bool NeedsEscape(uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
         (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

void AppendEscape(const char* format, unsigned value, std::string* out) {
  char escape[16];
  std::snprintf(escape, sizeof escape, format, value);
  out->append(escape);
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  while (!text.empty()) {
    uint32_t code_point = 0;
    const size_t length = DecodeUtf8(text, &code_point);
    if (length == 0) {
      AppendEscape("\\x%02X", static_cast<unsigned char>(text[0]), &printable);
      // Only the first byte goes, so a good character right after a broken lead is still found.
      text.remove_prefix(1);
      continue;
    }
    if (code_point == '\\') {
      printable.append("\\\\");
    } else if (!NeedsEscape(code_point)) {
      printable.append(text.substr(0, length));
    } else if (code_point < 0x80) {
      AppendEscape("\\x%02X", code_point, &printable);
    } else {
      AppendEscape("\\u%04X", code_point, &printable);
    }
    text.remove_prefix(length);
  }
  return printable;
}

std::string ValidUtf8Text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string valid;
  // Only a first guess: a replacement takes three bytes for one, so the result can outgrow it.
  valid.reserve(text.size());
  while (!text.empty()) {
    uint32_t code_point = 0;
    const size_t length = DecodeUtf8(text, &code_point);
    if (length == 0) {
      valid.append(kReplacement);
      text.remove_prefix(1);
    } else {
      valid.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return valid;
}

size_t PrintableWidth(std::string_view printable) {
  size_t width = 0;
  for (const char c : printable) {
    // Continuation bytes (10xxxxxx) are skipped, so "caf\xc3\xa9" is five bytes but four columns.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++width;
  }
  return width;
}

}  // namespace torq
