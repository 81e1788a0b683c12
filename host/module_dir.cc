/*
 * Chooses the module directory, the flag before the environment before a path worked out from the
 * executable, and holds the names of the host's programs.
 */
#include "host/module_dir.h"

namespace torq {
namespace host {

std::string ResolveModuleDir(const std::optional<std::string>& flag, const char* env,
                             const std::string& exe_path) {
  // Presence alone decides here, so an empty flag still wins, while an empty environment value
  // falls through.
  if (flag.has_value()) return *flag;
  if (env != nullptr && env[0] != '\0') return env;
  return torq::ModuleDirFor(torq::InstallLayout::Built(), exe_path);
}

std::string SiblingProgramPath(const std::string& name) { return torq::ProgramPath(name); }

const char kHostProgram[] = "torq-webapi";
const char kServeProgram[] = "torq-webapi-serve";
const char kStoreWatchProgram[] = "torq-store-watch";

}  // namespace host
}  // namespace torq
