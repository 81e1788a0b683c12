#include "serve/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace torq {
namespace host {

namespace {

// Every setting, and whether it may be given on several lines.
const std::map<std::string, bool>& Settings() {
  static const std::map<std::string, bool> settings = {
      {"listen", false},     {"tls-cert", false},      {"tls-key", false}, {"server-name", true},
      {"deny-user", true},   {"session-idle", false},  {"workers", false}, {"front-user", false}};
  return settings;
}

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

torq::Status Refused(const std::string& path, int line, const std::string& why) {
  return torq::Status::InvalidArgument(path + ":" + std::to_string(line) + ": " + why);
}

}  // namespace

torq::Status ReadConfigFile(const std::string& path, std::vector<ConfigSetting>* settings) {
  settings->clear();
  std::ifstream file(path);
  if (!file) return torq::Status::IOError("cannot read " + path + ": " + std::strerror(errno));
  std::map<std::string, int> first_line;
  int number = 0;
  for (std::string text; std::getline(file, text);) {
    ++number;
    const std::string line = Trimmed(text);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return Refused(path, number, "'" + line + "' is no NAME = VALUE setting");
    ConfigSetting setting{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)), number};
    const auto known = Settings().find(setting.name);
    if (known == Settings().end()) return Refused(path, number, "no such setting '" + setting.name + "'");
    if (setting.value.empty()) return Refused(path, number, setting.name + ": no value");
    const auto [earlier, first] = first_line.emplace(setting.name, number);
    if (!first && !known->second) {
      return Refused(path, number, setting.name + ": set before, at line " + std::to_string(earlier->second));
    }
    settings->push_back(setting);
  }
  if (file.bad()) return torq::Status::IOError("cannot read " + path + ": " + std::strerror(errno));
  return torq::Status::OK();
}

torq::Status ApplyConfigSettings(const std::string& path, const std::vector<ConfigSetting>& settings,
                                 const std::set<std::string>& named, ServeArgs* args) {
  for (const ConfigSetting& setting : settings) {
    if (named.count(setting.name) != 0) continue;
    const torq::Status s = ReadServeOptions({"--" + setting.name, setting.value}, args, nullptr);
    if (!s.ok()) return Refused(path, setting.line, setting.name + ": " + s.message());
  }
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
