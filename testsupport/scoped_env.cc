/*
 * Changes this process's environment and later restores it, or copies it without chosen variables;
 * nothing here locks, so other threads must leave the environment alone meanwhile.
 */
#include "testsupport/scoped_env.h"

#include <stdlib.h>

extern char** environ;

namespace torq {
namespace test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_value_ = old != nullptr;
  // Copied before the change below, which may invalidate the pointer getenv returned.
  if (had_value_) old_value_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool dropped = false;
    for (const std::string& name : names) {
      // The "=" keeps "PATH" from also dropping "PATH_INFO=x".
      dropped = dropped || text.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!dropped) env.push_back(text);
  }
  return env;
}

}  // namespace test
}  // namespace torq
