// The quick path of the store's JSON parser must give exactly what the
// strict reader gives, for every text: the same verdict and the same value,
// with every number of the same type.
#include "taskstore/json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "taskstore/json_fast_path.h"

namespace KEL {
namespace {

// Verdict and value are kept together, since two readers could accept the same text and still
// build different values.
struct Outcome {
  bool ok = false;
  Json::Value value;
};

Outcome ByStrictReader(const std::string& text) {
  Outcome outcome;
  outcome.ok = torq::StrictJsonReader().Read(text, &outcome.value);
  return outcome;
}

// Goes through the quick path and its fallback together, so a half-built value left by a declined
// quick read would show up as a difference.
Outcome ByStoreParser(const std::string& text) {
  Outcome outcome;
  outcome.ok = JsonParser().Parse(text, &outcome.value);
  return outcome;
}

// Value equality that also holds the two numbers' JsonCpp types equal.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  // Comes first so that a signed 1 and an unsigned 1 count as different, even though both print
  // alike.
  if (a.type() != b.type()) return false;
  if (a.isArray()) {
    if (a.size() != b.size()) return false;
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    // Equal name lists guarantee that the lookups below find the member on both sides; a const
    // lookup of a missing name would give null and hide the gap.
    if (a.getMemberNames() != b.getMemberNames()) return false;
    for (const std::string& name : a.getMemberNames()) {
      if (!SameValue(a[name], b[name])) return false;
    }
    return true;
  }
  return a == b;
}

// The values are compared even when both readers refuse the text, so what a failed parse leaves
// behind has to agree too.
void ExpectSameOutcome(const std::string& text) {
  const Outcome expected = ByStrictReader(text);
  const Outcome got = ByStoreParser(text);
  EXPECT_EQ(got.ok, expected.ok) << "text: " << text;
  EXPECT_TRUE(SameValue(got.value, expected.value)) << "text: " << text;
}

// Nested(2) is "[[1]]": `depth` counts the arrays around the number.
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(JsonTextTest, QuickPathReadsTheCommonShape) {
  const char* const texts[] = {
      R"({"api":"TORQ.Brackenmoor.CopyMove","method":"start","version":1,"pid":4242,)"
      R"("params":{"source":["/share/a b/c.txt","/share/Ünïcode/d"],"overwrite":false},"total":-7})",
      "[]", "{}", " [ 1 , [ ] , { } , null , true , false ] ", "0", "-0", "\"\"", "999999999999999999",
      "-999999999999999999", "{\"\":1}", "[[[[[]]]]]",
  };
  // Calls the quick path directly, because JsonParser would hide a refusal by falling back to the
  // strict reader.
  for (const char* text : texts) {
    Json::Value value;
    EXPECT_TRUE(ParseCommonJson(text, text + std::strlen(text), &value)) << text;
    ExpectSameOutcome(text);
  }
  // The 64th bracket is met at depth 63, just under kMaxDepth, so this is the deepest nesting the
  // quick path takes; Nested(65) in the next test goes to the strict reader.
  EXPECT_TRUE(ByStoreParser(Nested(64)).ok);
}

TEST(JsonTextTest, EveryOtherTextGetsTheStrictVerdict) {
  // Texts with an embedded NUL give their length, as a plain literal would end at it. Several sit
  // just past a limit: 9223372036854775807 has 19 digits, one more than the quick path reads, and
  // F4 90 80 80 would encode U+110000.
  const std::vector<std::string> texts = {
      "", " ", "\t\r\n", "12.5", "1e3", "1E+3", "-1.5e-3", "1.", ".5", "01", "-01", "00", "-", "+1", "--1",
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1234567890123456789012345", "\"a\\\"b\"", "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\x\"", "\"tab\there\"", std::string("\"nul\0in\"", 8),
      std::string("{}\0", 3), std::string("{}\0x", 4), "{\"a\":1,\"a\":2}", "{\"a\":1,}", "{\"\":1,}", "[1,]", "[,]",
      "[1 2]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{'a':1}", "{1:2}", "/* c */ {}", "{} // c", "{} x", "{}{}",
      "\xEF\xBB\xBF{}", "tru", "true1", "nul", "nulls", "falsey", "[true,false,null]", "\"unterminated",
      "{\"a\":[1,{\"b\":null}]}", Nested(65), Nested(999), Nested(1001), Nested(5000), "\"\xff\xfe\"",
      "[\"\x7f\"]", "\"\xc3\"", "\"\xc3\xa9\"", "\"\xe2\x82\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"",
      "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "{\"\xff\":1}", "{\"a\":1}\n", "\n{\"a\":1}", "[-]", "[1-2]", "[0x10]", "[NaN]", "[Infinity]", "[-Infinity]",
  };
  for (const std::string& text : texts) ExpectSameOutcome(text);
}

TEST(JsonTextTest, TextsThatAreNotJsonReadAsNull) {
  const std::vector<std::string> texts = {
      "01", "{\"pid\": 0123}", "-", "+1", "1.", "1.e5", ".5", "\"raw\ttab\"", "\"line\nbreak\"",
      "{\"pid\":1} x", "[1,]", "\"\xc3\"", "\"\\ud800\"", "\xEF\xBB\xBF{}", "NaN",
  };
  for (const std::string& text : texts) {
    // Starts as 7 so that a null afterwards must come from the parser and not from the default.
    Json::Value value(7);
    EXPECT_FALSE(JsonParser().Parse(text, &value)) << text;
    EXPECT_TRUE(value.isNull()) << text;
  }
}

// Documents like the producers', then damaged by cuts and stray bytes.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string Document() { return Value(0); }

  // Cuts the tail, inserts one byte or drops one. The `+ 1` lets a cut keep the whole text and an
  // insertion land at its end; `sizeof kBytes - 1` leaves out the literal's closing NUL.
  std::string Damaged(std::string text) {
    static const char kBytes[] = "{}[]\",:\\ .eE-+0123456789tfnul\x01\x7f\x80\xc3\xff";
    switch (rng_() % 3) {
      case 0: return text.substr(0, rng_() % (text.size() + 1));
      case 1: text.insert(rng_() % (text.size() + 1), 1, kBytes[rng_() % (sizeof kBytes - 1)]); return text;
      default: if (!text.empty()) text.erase(rng_() % text.size(), 1); return text;
    }
  }

 private:
  std::string Space() { return rng_() % 4 == 0 ? std::string(1, " \n\t\r"[rng_() % 4]) : ""; }

  // The parts are already JSON source, so the three with a backslash are valid escapes that make
  // the quick path decline.
  std::string String() {
    static const char* const kParts[] = {"api", "/share/x y", "Ünï", "a\\\"b", "\\u0041", "", "tab\\t", "%_"};
    return "\"" + std::string(kParts[rng_() % 8]) + "\"";
  }

  // The first five fit the quick path, up to 18 digits; the other five are too long or have a
  // fraction or exponent.
  std::string Number() {
    static const char* const kNumbers[] = {"0", "-0", "7", "-42", "123456789012345678", "9223372036854775807",
                                           "18446744073709551615", "99999999999999999999", "1.5", "-2e10"};
    return kNumbers[rng_() % 10];
  }

  std::string Container(int depth, bool object) {
    std::string text(1, object ? '{' : '[');
    const unsigned count = rng_() % 5;
    for (unsigned i = 0; i < count; ++i) {
      if (i > 0) text += ",";
      text += Space();
      // The extra "api" makes repeated keys frequent, which the quick path must leave to the
      // strict reader.
      if (object) text += (rng_() % 6 == 0 ? "\"api\"" : String()) + Space() + ":";
      text += Space() + Value(depth + 1) + Space();
    }
    return text + (object ? '}' : ']');
  }

  std::string Value(int depth) {
    // Beyond depth 4 only cases 0 to 3 can be drawn, which are all scalars, so the recursion ends
    // with at most five containers inside each other.
    switch (depth > 4 ? rng_() % 4 : rng_() % 6) {
      case 0: return String();
      case 1: return Number();
      case 2: return std::vector<std::string>{"true", "false", "null"}[rng_() % 3];
      case 3: return String();
      case 4: return Container(depth, true);
      default: return Container(depth, false);
    }
  }

  std::mt19937 rng_;
};

TEST(JsonTextTest, GeneratedAndDamagedDocumentsMatchTheStrictReader) {
  DocumentMaker maker(20240611);
  int quick = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = maker.Document();
    Json::Value value;
    if (ParseCommonJson(text.data(), text.data() + text.size(), &value)) ++quick;
    ExpectSameOutcome(text);
    ExpectSameOutcome(maker.Damaged(text));
    // Stops at the first text that differs instead of reporting thousands.
    if (HasFailure()) return;
  }
  // A quick path that declined everything would pass the comparisons, as both sides would then be
  // the strict reader; at least a tenth of the documents must really take it.
  EXPECT_GT(quick, 400);  // the quick path itself is what is under test
}

}  // namespace
}  // namespace KEL
