// Where the host finds its modules.
#ifndef TORQ_HOST_MODULE_DIR_H_
#define TORQ_HOST_MODULE_DIR_H_

#include <optional>
#include <string>

#include "common/installed_paths.h"

namespace torq {
namespace host {

// `flag` when given, else `env` (the value of TORQ_MODULE_DIR) when set and
// not empty, else the installed module directory for an installed
// executable at `exe_path`, "../modules" beside one in a build tree ("" when
// that path is unknown too).
std::string ResolveModuleDir(const std::optional<std::string>& flag, const char* env,
                             const std::string& exe_path);

// The path of the running executable (/proc/self/exe), or "" when unknown.
using torq::SelfExecutablePath;

// The program `name` of the host: beside the running executable in a build
// tree, in the package's directories once installed; "" when the running
// executable is unknown.
std::string SiblingProgramPath(const std::string& name);

// The programs of the host: `call` and each request's child run in the
// first, which loads no HTTP code; `serve` runs the second, and starts the
// third to watch a user's store for her event streams.
extern const char kHostProgram[];
extern const char kServeProgram[];
extern const char kStoreWatchProgram[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_MODULE_DIR_H_
