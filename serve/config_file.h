// The settings file of `serve` (/etc/torq/webapi.conf once installed). One
// setting a line, "NAME = VALUE", NAME an option of serve without its
// dashes; blank lines and lines that begin with "#" are passed over. The
// value is the rest of the line, blanks (and a carriage return) around it
// dropped.
#ifndef TORQ_SERVE_CONFIG_FILE_H_
#define TORQ_SERVE_CONFIG_FILE_H_

#include <set>
#include <string>
#include <vector>

#include "common/status.h"
#include "serve/serve_args.h"

namespace torq {
namespace host {

struct ConfigSetting {
  std::string name;   // "listen"
  std::string value;  // "127.0.0.1:8631"
  int line = 0;
};

// Reads the file at `path`, which must be a regular file that neither
// others may write nor another user than root or this process's owns. A
// line that is no setting, a name that is none of the settings, or a
// second line for a setting that takes one value is an error naming the
// file, the line and the setting.
torq::Status ReadConfigFile(const std::string& path, std::vector<ConfigSetting>* settings);

// Puts each setting in `args` as its option would, but for those the
// command line named (`named`, from ReadServeOptions): the command line
// overrides the file, a repeatable option there replacing all of the
// file's lines for it. A value that the option would refuse is an error
// naming the file, the line and the setting.
torq::Status ApplyConfigSettings(const std::string& path, const std::vector<ConfigSetting>& settings,
                                 const std::set<std::string>& named, ServeArgs* args);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_CONFIG_FILE_H_
