#include "host/option_words.h"

#include <getopt.h>

#include <algorithm>

namespace torq {
namespace host {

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

namespace {

// getopt_long's table: readers take an argument, switches and help do not.
// `val` is 256 plus the index into `names`, clear of any short option.
std::vector<option> LongOptions(const std::vector<std::string>& names, const std::map<std::string, bool*>& switches) {
  std::vector<option> table;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool is_switch = names[i] == "--help" || switches.count(names[i]) != 0;
    table.push_back({names[i].c_str() + 2, is_switch ? no_argument : required_argument, nullptr,
                     static_cast<int>(i) + 256});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

}  // namespace

torq::Status ReadOptionWords(const std::vector<std::string>& words,
                             const std::map<std::string, OptionReader>& readers,
                             const std::map<std::string, bool*>& switches, bool* help) {
  std::vector<std::string> names = {"--help"};
  for (const auto& entry : switches) names.push_back(entry.first);
  for (const auto& entry : readers) names.push_back(entry.first);
  const std::vector<option> table = LongOptions(names, switches);
  std::vector<std::string> argv_words = {"torq-webapi"};
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv_words.size());
  // Words that are no long option are judged here, as the commands know no
  // short options but -h; getopt_long reads the long ones. '+': stop at the
  // first word that is no option; ':': tell a missing value.
  optind = 0;
  opterr = 0;
  for (;;) {
    const size_t next = static_cast<size_t>(std::max(optind, 1));
    if (next >= argv_words.size()) return torq::Status::OK();
    const std::string& next_word = argv_words[next];
    if (next_word == "-h") {
      *help = true;
      return torq::Status::OK();
    }
    if (next_word.size() <= 2 || next_word.compare(0, 2, "--") != 0) {
      return torq::Status::InvalidArgument("unknown option '" + next_word + "'");
    }
    const int found = getopt_long(argc, argv.data(), "+:", table.data(), nullptr);
    // getopt_long also takes "--name=value" and unique abbreviations; the
    // host's commands take each option by its whole name, as its own word.
    const size_t index = found >= 256 ? static_cast<size_t>(found - 256) : names.size();
    if (index >= names.size() || next_word != names[index]) {
      if (found == ':' && readers.count(next_word) != 0) {
        return torq::Status::InvalidArgument(next_word + " needs a value");
      }
      return torq::Status::InvalidArgument("unknown option '" + next_word + "'");
    }
    if (index == 0) {
      *help = true;
      return torq::Status::OK();
    }
    const auto on_off = switches.find(names[index]);
    if (on_off != switches.end()) {
      *on_off->second = true;
      continue;
    }
    torq::Status s = readers.at(names[index])(names[index], optarg);
    if (!s.ok()) return s;
  }
}

}  // namespace host
}  // namespace torq
