// Running programs for the end-to-end tests: argument vectors only, never a
// shell.
#ifndef TORQ_TESTS_SUBPROCESS_H_
#define TORQ_TESTS_SUBPROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace TORQ {
namespace e2e {

struct Identity {
  uid_t uid;
  gid_t gid;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

// Runs the program at the path `argv[0]` with `env`, as `identity` when
// given (supplementary groups dropped), and collects what it prints.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::optional<Identity>& identity = std::nullopt);

// This process's environment without the named variables.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

}  // namespace e2e
}  // namespace TORQ

#endif  // TORQ_TESTS_SUBPROCESS_H_
