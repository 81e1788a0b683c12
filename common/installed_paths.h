// Where the programs, modules and settings of this project are: side by
// side in a build tree, in the package's directories once installed.
#ifndef TORQ_COMMON_INSTALLED_PATHS_H_
#define TORQ_COMMON_INSTALLED_PATHS_H_

#include <string>

namespace torq {

// The directories the package installs to.
struct InstallLayout {
  std::string program_dir;  // the commands users run (/usr/bin)
  std::string helper_dir;   // the programs only other programs start (/usr/libexec/torq)
  std::string module_dir;   // the host's modules (/usr/lib/<multiarch>/torq/modules)
  std::string config_file;  // the server's settings (/etc/torq/webapi.conf)

  // The layout this build installs to (its install prefix).
  static const InstallLayout& Built();
};

// Whether the executable at `exe_path` runs from the layout's program or
// helper directory, rather than from a build tree.
bool IsInstalled(const InstallLayout& layout, const std::string& exe_path);

// The program `name` for the executable at `exe_path`: installed, the
// helper directory's when it holds one of that name, else the program
// directory's; in a build tree, the one beside the executable. "" when
// `exe_path` is "".
std::string ProgramPathFor(const InstallLayout& layout, const std::string& exe_path, const std::string& name);

// Installed, the layout's module directory; in a build tree, "../modules"
// beside the executable. "" when `exe_path` is "".
std::string ModuleDirFor(const InstallLayout& layout, const std::string& exe_path);

// The path of the running executable (/proc/self/exe), or "" when unknown.
std::string SelfExecutablePath();

// ProgramPathFor the built layout and the running executable.
std::string ProgramPath(const std::string& name);

}  // namespace torq

#endif  // TORQ_COMMON_INSTALLED_PATHS_H_
