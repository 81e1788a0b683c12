// The "--option VALUE" words of the host's command lines.
#ifndef TORQ_HOST_OPTION_WORDS_H_
#define TORQ_HOST_OPTION_WORDS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq {
namespace host {

// Takes one value of an option; the option is named for messages.
using OptionReader = std::function<torq::Status(const std::string& option, const std::string& value)>;

// A reader that fills the slot, refusing a second value.
OptionReader Once(std::optional<std::string>* slot);

// Reads the words in order, each option of `readers` followed by its value,
// and stops at the first fault: an unknown option, one without a value, or
// what its reader refuses. "--help" or "-h" sets *help and ends the reading.
torq::Status ReadOptionWords(const std::vector<std::string>& words,
                             const std::map<std::string, OptionReader>& readers, bool* help);
// The same, and the options of `switches` stand alone: each sets its bool.
torq::Status ReadOptionWords(const std::vector<std::string>& words,
                             const std::map<std::string, OptionReader>& readers,
                             const std::map<std::string, bool*>& switches, bool* help);

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_OPTION_WORDS_H_
