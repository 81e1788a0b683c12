#include "host/option_words.h"

namespace TORQ {

OptionReader Once(std::optional<std::string>* slot) {
  return [slot](const std::string& option, const std::string& value) {
    if (slot->has_value()) return torq::Status::InvalidArgument(option + " given twice");
    *slot = value;
    return torq::Status::OK();
  };
}

torq::Status ReadOptionWords(const std::vector<std::string>& words,
                             const std::map<std::string, OptionReader>& readers, bool* help) {
  return ReadOptionWords(words, readers, {}, help);
}

torq::Status ReadOptionWords(const std::vector<std::string>& words,
                             const std::map<std::string, OptionReader>& readers,
                             const std::map<std::string, bool*>& switches, bool* help) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (option == "--help" || option == "-h") {
      *help = true;
      return torq::Status::OK();
    }
    const auto on_off = switches.find(option);
    if (on_off != switches.end()) {
      *on_off->second = true;
      continue;
    }
    const auto reader = readers.find(option);
    if (reader == readers.end()) return torq::Status::InvalidArgument("unknown option '" + option + "'");
    if (i + 1 == words.size()) return torq::Status::InvalidArgument(option + " needs a value");
    torq::Status s = reader->second(option, words[++i]);
    if (!s.ok()) return s;
  }
  return torq::Status::OK();
}

}  // namespace TORQ
