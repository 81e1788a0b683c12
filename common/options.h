// The one option reader of every command: options by their whole name
// ("--name"; no abbreviations and no "--name=value"), a value in the word
// after its option, and a usage error told in one line.
#ifndef TORQ_COMMON_OPTIONS_H_
#define TORQ_COMMON_OPTIONS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq {

// Takes one value of an option; the option is named for messages.
using OptionReader = std::function<Status(const std::string& option, const std::string& value)>;

// A reader that fills the slot, refusing a second value.
OptionReader Once(std::optional<std::string>* slot);

struct OptionTable {
  std::map<std::string, OptionReader> values;  // "--name VALUE"
  std::map<std::string, bool*> switches;       // "--name" alone sets its bool
  // One-letter names of switches: 'm' for "--move" takes "-m", and letters
  // may be given together ("-mn"). "-h" is always "--help".
  std::map<char, std::string> letters;
};

// What a command does with words that are no option (operands).
enum class Operands {
  kNone,         // none: such a word is an unknown option
  kStopAtFirst,  // the first one and every word after it are operands
  kAnywhere,     // they may stand among the options; "--" ends the options
};

// Reads `words` in order and stops at the first fault: an unknown option,
// one without a value, or what its reader refuses. "--help" or "-h" sets
// *help and ends the reading. Operands go to *operands, in order (it may be
// null for Operands::kNone).
Status ReadOptions(const std::vector<std::string>& words, const OptionTable& table, Operands operands_rule,
                   std::vector<std::string>* operands, bool* help);

// The line a command prints on standard error for a usage error, without
// its newline: "PROGRAM: WHY; try 'PROGRAM --help'".
std::string UsageLine(const std::string& program, const std::string& why);

}  // namespace torq

#endif  // TORQ_COMMON_OPTIONS_H_
