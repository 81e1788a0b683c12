/*
 * Starts a program under the preloaded shim and brings back its result with the number of file
 * calls counted. Settings travel as environment variables, and the count returns through a small
 * file that is removed before and after the run.
 */
#include "faults/file_faults.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace torq {
namespace faults {

ShimRun RunWithShim(const std::vector<std::string>& argv, const ShimOptions& options) {
  // Beside the first directory, where it is not counted.
  const std::string count_file = options.under.substr(0, options.under.find(':')) + ".calls";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Both names are set anew below; two entries of one name would leave it open which of them the
    // program reads.
    if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(text);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The shim comes before a sanitized program's runtime, which it does not
  // replace.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  env.push_back(std::string("LD_PRELOAD=") + TORQ_FS_FAULT_SHIM);
  env.push_back("TORQ_FAULT_UNDER=" + options.under);
  env.push_back("TORQ_FAULT_FAIL_AT=" + std::to_string(options.fail_at));
  env.push_back("TORQ_FAULT_ERRNO=" + std::to_string(options.err != 0 ? options.err : 5));
  env.push_back("TORQ_FAULT_CALLS=" + options.calls);
  env.push_back("TORQ_FAULT_COUNT_FILE=" + count_file);
  if (!options.log.empty()) env.push_back("TORQ_FAULT_LOG=" + options.log);
  if (!options.log_data.empty()) env.push_back("TORQ_FAULT_LOG_DATA=" + options.log_data);
  env.insert(env.end(), options.env.begin(), options.env.end());
  // The shim goes on from the value in an existing count file, so a leftover one would shift the
  // number of every call.
  unlink(count_file.c_str());
  torq::test::RunOptions run_options;
  run_options.env = env;
  ShimRun run;
  run.result = torq::test::RunProgram(argv, run_options);
  std::ifstream count(count_file, std::ios::binary);
  // Stays 0 when the shim left no count file.
  long calls = 0;
  count.read(reinterpret_cast<char*>(&calls), sizeof calls);
  run.calls = static_cast<uint64_t>(calls);
  unlink(count_file.c_str());
  return run;
}

}  // namespace faults
}  // namespace torq
