// The command line of `torq-webapi call`.
#ifndef TORQ_HOST_CALL_ARGS_H_
#define TORQ_HOST_CALL_ARGS_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq {
namespace host {

// How long one request may run, in `call` as in each child of `serve`.
constexpr int kDefaultRequestTimeoutSeconds = 10;
constexpr int kMaxRequestTimeoutSeconds = 3600;

struct CallArgs {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
  std::optional<std::string> user;
  std::optional<std::string> module_dir;
  int request_timeout_seconds = kDefaultRequestTimeoutSeconds;
  bool help = false;
};

// Parses the words after "call":
//   --api NAME --version N --method M [--param KEY=VALUE]... [--user NAME]
//   [--module-dir DIR] [--request-timeout SECONDS] | --help
// Each option once (--param once per KEY); N a decimal int.
torq::Status ParseCallArgs(const std::vector<std::string>& words, CallArgs* args);

// A decimal int, '-' allowed, nothing else (no '+', no blanks), in range.
bool ParseVersion(const std::string& text, int* version);

extern const char kCallUsage[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_CALL_ARGS_H_
