/*
 * Turns a settings file into a list of names, values and line numbers, then replays that list
 * through the command line's own option parser. Reading checks the file's mode and owner, the
 * names, repeats and missing values; whether a value is acceptable is found out only when it is
 * applied. The line number travels with each setting so that an error in either step can point at
 * its line.
 */
#include "serve/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "common/fd_io.h"
#include "common/printable.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {

namespace {

// Every setting, and whether it may be given on several lines.
const std::map<std::string, bool>& Settings() {
  // True lets a name come again, each line adding an entry to the list; false makes a second line
  // an error.
  static const std::map<std::string, bool> settings = {
      {"listen", false},     {"tls-cert", false},      {"tls-key", false}, {"server-name", true},
      {"deny-user", true},   {"session-idle", false},  {"workers", false},
      {"worker-memory", false}, {"front-user", false}};
  return settings;
}

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  // Text of blanks only has no first character to cut from, and substr would throw on npos.
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Control bytes of the file are escaped: the message is one line of a log.
torq::Status Refused(const std::string& path, int line, const std::string& why) {
  return torq::Status::InvalidArgument(torq::PrintableText(path + ":" + std::to_string(line) + ": " + why));
}

// The settings steer a root server, so, as for a module, only root or the
// server's own user may have written them.
torq::Status ReadTrustedFile(const std::string& path, std::string* text) {
  // The checks below use fstat on the open descriptor, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return torq::Status::IOError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return torq::Status::InvalidArgument(path + ": not a regular file");
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
    return torq::Status::PermissionDenied(path + ": writable by others or owned by another user, not read");
  }
  torq::Status s = ReadAll(fd.get(), text);
  if (!s.ok()) return torq::Status::IOError("cannot read " + path + ": " + std::strerror(errno));
  return torq::Status::OK();
}

}  // namespace

torq::Status ReadConfigFile(const std::string& path, std::vector<ConfigSetting>* settings) {
  // Cleared first, so a file that cannot be read leaves no settings of an earlier call behind.
  settings->clear();
  std::string content;
  torq::Status s = ReadTrustedFile(path, &content);
  if (!s.ok()) return s;
  std::istringstream file(content);
  std::map<std::string, int> first_line;
  int number = 0;
  for (std::string text; std::getline(file, text);) {
    ++number;
    const std::string line = Trimmed(text);
    // Only a "#" that begins the trimmed line makes a comment: "workers = 3 # few" has the value
    // "3 # few".
    if (line.empty() || line[0] == '#') continue;
    // The first "=" divides the line, so a value may itself contain "=".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return Refused(path, number, "'" + line + "' is no NAME = VALUE setting");
    ConfigSetting setting{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)), number};
    const auto known = Settings().find(setting.name);
    if (known == Settings().end()) return Refused(path, number, "no such setting '" + setting.name + "'");
    if (setting.value.empty()) return Refused(path, number, setting.name + ": no value");
    // emplace leaves an existing entry alone, so the error below names the line that set the name
    // first.
    const auto [earlier, first] = first_line.emplace(setting.name, number);
    if (!first && !known->second) {
      return Refused(path, number, setting.name + ": set before, at line " + std::to_string(earlier->second));
    }
    settings->push_back(setting);
  }
  return torq::Status::OK();
}

torq::Status ApplyConfigSettings(const std::string& path, const std::vector<ConfigSetting>& settings,
                                 const std::set<std::string>& named, ServeArgs* args) {
  for (const ConfigSetting& setting : settings) {
    if (named.count(setting.name) != 0) continue;
    // No set is passed for the names, so settings from the file are not recorded as named on the
    // command line.
    const torq::Status s = ReadServeOptions({"--" + setting.name, setting.value}, args, nullptr);
    if (!s.ok()) return Refused(path, setting.line, setting.name + ": " + s.message());
  }
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
