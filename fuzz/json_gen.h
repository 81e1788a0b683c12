// Draws JSON values of every type from a fuzzer's input, for the fuzz
// targets of this folder, and compares values the way the checks need.
#ifndef TORQ_FUZZ_JSON_GEN_H_
#define TORQ_FUZZ_JSON_GEN_H_

#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>

#include <string>
#include <vector>

namespace torq_fuzz {

class JsonGen {
 public:
  // `words` are texts worth meeting often: keys, names, identifiers.
  JsonGen(FuzzedDataProvider* input, std::vector<std::string> words);

  void AddWord(const std::string& word) { words_.push_back(word); }

  // Any value: null, booleans, integers and reals of every size (NaN and
  // infinities included), strings, arrays and objects, or a slice of the
  // input read as JSON text.
  Json::Value Any();
  // Numbers only, with the boundaries of 32- and 64-bit integers.
  Json::Value Number();
  // A known word, a word of changed case, raw bytes, or a blank-padded
  // comma-separated list of words.
  std::string Text();
  // One of the known words.
  const std::string& Word();

 private:
  Json::Value AnyAt(int depth);
  Json::Value Array(int depth);
  Json::Value Object(int depth);
  std::string WordList();

  FuzzedDataProvider* input_;
  std::vector<std::string> words_;
};

// JsonCpp's default (lenient) reading of `text`; false when it refuses it.
// Never throws.
bool ReadJsonText(const std::string& text, Json::Value* value);

// Deep equality in which NaN equals NaN, so that copies compare equal, and
// an integer equals the same integer of the other signedness.
bool SameJson(const Json::Value& a, const Json::Value& b);

// Prints what broke and stops the process so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* target, const std::string& what);

}  // namespace torq_fuzz

#endif  // TORQ_FUZZ_JSON_GEN_H_
