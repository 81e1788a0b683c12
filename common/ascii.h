// Comparisons that ignore the case of ASCII letters only, whatever the
// locale, over whole byte strings (embedded NUL bytes included).
#ifndef TORQ_COMMON_ASCII_H_
#define TORQ_COMMON_ASCII_H_

#include <algorithm>
#include <string_view>

namespace torq {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

inline bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace torq

#endif  // TORQ_COMMON_ASCII_H_
