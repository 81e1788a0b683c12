// Programs under test run with the preloaded file-call shim: their calls
// below one directory counted, one of them failed, or all of them logged.
#ifndef TORQ_FAULTS_FILE_FAULTS_H_
#define TORQ_FAULTS_FILE_FAULTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/subprocess.h"

namespace torq {
namespace faults {

struct ShimRun {
  torq::test::RunResult result;
  uint64_t calls = 0;  // counted below the directory
};

struct ShimOptions {
  std::string under;      // calls on files below this directory count
  uint64_t fail_at = 0;   // 0: none fails
  int err = 0;            // errno of the failed call; 0: EIO
  std::string calls;      // comma separated call names; empty: every call
  std::string log;        // a file for the log of every call; empty: none
  std::string log_data;   // files whose path holds this have their writes' data logged
  std::vector<std::string> env;  // more NAME=value
};

ShimRun RunWithShim(const std::vector<std::string>& argv, const ShimOptions& options);

}  // namespace faults
}  // namespace torq

#endif  // TORQ_FAULTS_FILE_FAULTS_H_
