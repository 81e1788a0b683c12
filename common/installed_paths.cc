/*
 * Derives the paths of sibling programs and modules from where an executable lies. IsInstalled
 * makes the choice: a directory equal to one of the layout's two program directories selects the
 * layout's paths, and anything else is taken as a build tree. The layout and executable path are
 * parameters, so ProgramPath is just the call with the real values filled in.
 */
#include "common/installed_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace torq {

namespace {

std::string DirectoryOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().lexically_normal().string();
}

bool SameDirectory(const std::string& a, const std::string& b) {
  // An unset layout directory matches nothing; otherwise a bare name such as "torq", whose
  // directory is also "", would count as installed.
  return !b.empty() && std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

const InstallLayout& InstallLayout::Built() {
  // The install directories come from the build's configuration.
  static const InstallLayout layout{TORQ_INSTALL_PROGRAM_DIR, TORQ_INSTALL_HELPER_DIR, TORQ_INSTALL_MODULE_DIR,
                                    TORQ_INSTALL_CONFIG_FILE};
  return layout;
}

bool IsInstalled(const InstallLayout& layout, const std::string& exe_path) {
  if (exe_path.empty()) return false;
  const std::string dir = DirectoryOf(exe_path);
  return SameDirectory(dir, layout.program_dir) || SameDirectory(dir, layout.helper_dir);
}

std::string ProgramPathFor(const InstallLayout& layout, const std::string& exe_path, const std::string& name) {
  if (exe_path.empty()) return std::string();
  if (!IsInstalled(layout, exe_path)) return (std::filesystem::path(DirectoryOf(exe_path)) / name).string();
  const std::string helper = (std::filesystem::path(layout.helper_dir) / name).string();
  if (Exists(helper)) return helper;
  // Not checked for existence, so a missing program shows up when the caller tries to start it.
  return (std::filesystem::path(layout.program_dir) / name).string();
}

std::string ModuleDirFor(const InstallLayout& layout, const std::string& exe_path) {
  if (exe_path.empty()) return std::string();
  if (IsInstalled(layout, exe_path)) return layout.module_dir;
  // For /b/bin/x this gives /b/bin/../modules, shortened to /b/modules by text alone, without
  // following links.
  return (std::filesystem::path(DirectoryOf(exe_path)) / ".." / "modules").lexically_normal().string();
}

std::string SelfExecutablePath() {
  std::error_code ec;
  // Linux appends " (deleted)" to the link's text once the running file is removed; the directory
  // part used above stays right.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string ProgramPath(const std::string& name) {
  return ProgramPathFor(InstallLayout::Built(), SelfExecutablePath(), name);
}

}  // namespace torq
