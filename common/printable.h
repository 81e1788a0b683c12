// File names and other outside text made safe to print on a terminal.
#ifndef TORQ_COMMON_PRINTABLE_H_
#define TORQ_COMMON_PRINTABLE_H_

#include <string>
#include <string_view>

namespace torq {

// `text` with everything that could drive a terminal or reorder what it shows
// written as an escape: C0 controls, DEL and bytes that are not UTF-8 as
// "\xHH"; C1 controls and the bidirectional embeddings, overrides and
// isolates (U+202A..U+202E, U+2066..U+2069) as "\uHHHH"; a backslash as "\\",
// so that every escape is unambiguous. Other text passes unchanged.
std::string PrintableText(std::string_view text);

// `text` as valid UTF-8, each byte that is not part of a well-formed sequence
// replaced by U+FFFD: file names are bytes, but a JSON record can carry only
// Unicode text, and a record with one stray byte would not be read at all.
std::string ValidUtf8Text(std::string_view text);

// Terminal columns that PrintableText's result takes: one per character
// (double-width characters are counted as one).
size_t PrintableWidth(std::string_view printable);

}  // namespace torq

#endif  // TORQ_COMMON_PRINTABLE_H_
