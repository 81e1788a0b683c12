#include "common/printable.h"

#include <gtest/gtest.h>

namespace torq {
namespace {

TEST(PrintableTextTest, EscapesWhatCouldDriveOrReorderATerminal) {
  const struct {
    std::string text;
    const char* shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\033[31mred\n", "\\x1B[31mred\\x0A"},
      {"del\x7f", "del\\x7F"},
      {"raw\x9b" "31m", "raw\\x9B31m"},           // a C1 CSI as a bare byte
      {"c1\xc2\x9b" "31m", "c1\\u009B31m"},       // the same as a UTF-8 character
      {"\xc2\x85next", "\\u0085next"},            // NEL
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202Etxt.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u202A\\u2066\\u2069"},
      {"\xe2\x80\xa9ok", "\xe2\x80\xa9ok"},       // U+2029 is no bidi control
      {"back\\x41", "back\\\\x41"},               // a literal escape stays readable
      {"\xc0\xaf", "\\xC0\\xAF"},                 // overlong '/'
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},        // a surrogate
      {"cut\xe2\x80", "cut\\xE2\\x80"},           // a truncated sequence
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, PrintableText(c.text)) << c.shown;
}

TEST(PrintableTextTest, WidthCountsCharactersNotBytes) {
  EXPECT_EQ(0u, PrintableWidth(""));
  EXPECT_EQ(4u, PrintableWidth("caf\xc3\xa9"));
  EXPECT_EQ(6u, PrintableWidth(PrintableText("\xe2\x80\xae")));
}


TEST(ValidUtf8TextTest, ReplacesEachStrayByteAndKeepsTheRest) {
  const struct {
    const char* text;
    const char* valid;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                      // cut sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},      // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, ValidUtf8Text(c.text)) << c.valid;
}

}  // namespace
}  // namespace torq
