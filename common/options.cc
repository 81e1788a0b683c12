/*
 * Walks a command's words once from left to right and sorts each into a switch, a letter group, an
 * option with a value, or an operand. ReadOptions drives the walk and hands single-dash words to
 * ReadLetters. Results go straight through the bool pointers and readers of the caller's table, so
 * whatever was stored before a fault or a help request stays stored.
 */
#include "common/options.h"

#include "common/printable.h"

namespace torq {
namespace {

Status Unknown(const std::string& word) {
  return Status::InvalidArgument("unknown option '" + PrintableText(word) + "'");
}

// A lone "-" is too short to be an option and counts as an operand; "--" does pass this test.
bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// "-mn": each letter one of the table's switches, or 'h' for help.
Status ReadLetters(const std::string& word, const OptionTable& table, bool* help) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] == 'h') {
      *help = true;
      return Status::OK();
    }
    const auto letter = table.letters.find(word[i]);
    // An unlisted letter and a letter whose name is no switch both end at the same end iterator
    // and are refused alike.
    const auto on_off = letter == table.letters.end() ? table.switches.end() : table.switches.find(letter->second);
    if (on_off == table.switches.end()) return Unknown(word);
    *on_off->second = true;
  }
  return Status::OK();
}

}  // namespace

OptionReader Once(std::optional<std::string>* slot) {
  // The reader keeps only the slot's address, so the slot must outlive it. An empty value fills
  // the slot too, and a second one is then refused.
  return [slot](const std::string& option, const std::string& value) {
    if (slot->has_value()) return Status::InvalidArgument(option + " given twice");
    *slot = value;
    return Status::OK();
  };
}

Status ReadOptions(const std::vector<std::string>& words, const OptionTable& table, Operands operands_rule,
                   std::vector<std::string>* operands, bool* help) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Under kNone "--" gets no special meaning and goes on to the table lookup like any other
    // name.
    const bool ends_options = word == "--" && operands_rule != Operands::kNone;
    if (ends_options || (!IsOption(word) && operands_rule == Operands::kStopAtFirst)) {
      // The "--" itself is dropped (i + 1), while a first operand is kept (i).
      operands->insert(operands->end(), words.begin() + static_cast<std::ptrdiff_t>(ends_options ? i + 1 : i),
                       words.end());
      return Status::OK();
    }
    if (!IsOption(word)) {
      if (operands_rule == Operands::kNone) return Unknown(word);
      operands->push_back(word);
      continue;
    }
    if (word == "--help") {
      *help = true;
      return Status::OK();
    }
    // IsOption has made sure of at least two characters, so word[1] exists.
    if (word[1] != '-') {
      Status s = ReadLetters(word, table, help);
      if (!s.ok() || *help) return s;
      continue;
    }
    const auto on_off = table.switches.find(word);
    if (on_off != table.switches.end()) {
      *on_off->second = true;
      continue;
    }
    const auto reader = table.values.find(word);
    if (reader == table.values.end()) return Unknown(word);
    if (i + 1 == words.size()) return Status::InvalidArgument(word + " needs a value");
    // Stepping i here consumes the value, so it is never looked at as an option: "--name --dir"
    // stores "--dir" as the name.
    Status s = reader->second(word, words[++i]);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

std::string UsageLine(const std::string& program, const std::string& why) {
  return program + ": " + why + "; try '" + program + " --help'";
}

}  // namespace torq
