#include "host/module_dir.h"

#include <filesystem>
#include <system_error>

namespace torq {
namespace host {

std::string ResolveModuleDir(const std::optional<std::string>& flag, const char* env,
                             const std::string& exe_path) {
  if (flag.has_value()) return *flag;
  if (env != nullptr && env[0] != '\0') return env;
  if (exe_path.empty()) return std::string();
  return (std::filesystem::path(exe_path).parent_path() / ".." / "modules").lexically_normal().string();
}

std::string SelfExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string SiblingProgramPath(const std::string& name) {
  const std::string self = SelfExecutablePath();
  if (self.empty()) return std::string();
  return (std::filesystem::path(self).parent_path() / name).string();
}

const char kHostProgram[] = "torq-webapi";
const char kServeProgram[] = "torq-webapi-serve";
const char kStoreWatchProgram[] = "torq-store-watch";

}  // namespace host
}  // namespace torq
