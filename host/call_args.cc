/*
 * Turns the words of a call command into a CallArgs. ParseCallArgs describes the options in a
 * table, has ReadOptions run it over the words, and then checks what the table does not: required
 * options, integer ranges and a user name that is not empty. Parameters go straight into the
 * result while the words are still being read, so after a failed status the CallArgs may be partly
 * filled.
 */
#include "host/call_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/options.h"
#include "host/param_value.h"

namespace torq {
namespace host {

// The closing (10) is kDefaultRequestTimeoutSeconds written out by hand, so a new default has to
// be entered here too.
const char kCallUsage[] =
    "usage: torq-webapi call --api NAME --version N --method M [--param KEY=VALUE]...\n"
    "                        [--user NAME] [--module-dir DIR] [--request-timeout SECONDS]\n"
    "  --param   VALUE is read as JSON; other text is a string (KEY= gives \"\")\n"
    "  --user    run for that login user (root only)\n"
    "  --module-dir  modules to load (default: $TORQ_MODULE_DIR, else the\n"
    "            installed modules, or ../modules beside a program in a build tree)\n"
    "  --request-timeout  seconds the request may run before it answers 1000 (10)\n";

namespace {

torq::Status Usage(const std::string& why) { return torq::Status::InvalidArgument(why); }

// A repeated key is an error, not an override: after k=1, the argument k=2 is refused and params
// still holds 1.
torq::Status AddParam(const std::string& arg, Json::Value* params) {
  std::string key;
  Json::Value value;
  torq::Status s = ParseParamArg(arg, &key, &value);
  if (!s.ok()) return s;
  if (params->isMember(key)) return Usage("parameter '" + key + "' given twice");
  (*params)[key] = value;
  return torq::Status::OK();
}

}  // namespace

bool ParseVersion(const std::string& text, int* version) {
  const size_t digits_from = (!text.empty() && text[0] == '-') ? 1 : 0;
  // Refuses an empty text and a lone '-'. The cap of 10 digits, the length of 2147483647, also
  // keeps strtoll below from overflowing. Leading zeros count towards it, so 00000000001 is
  // refused.
  if (text.size() == digits_from || text.size() - digits_from > 10) return false;
  for (size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Ten digits can still be too many for an int: 2147483648 gets this far and is refused here.
  // *version is written only after this test, so a failure leaves it as it was.
  if (value < INT_MIN || value > INT_MAX) return false;
  *version = static_cast<int>(value);
  return true;
}

torq::Status ParseCallArgs(const std::vector<std::string>& words, CallArgs* args) {
  std::optional<std::string> api, version, method, timeout;
  const OptionReader add_param = [args](const std::string&, const std::string& value) {
    return AddParam(value, &args->params);
  };
  const OptionTable table{{{"--api", Once(&api)},
                           {"--version", Once(&version)},
                           {"--method", Once(&method)},
                           {"--user", Once(&args->user)},
                           {"--module-dir", Once(&args->module_dir)},
                           {"--request-timeout", Once(&timeout)},
                           {"--param", add_param}},
                          {},
                          {}};
  torq::Status s = ReadOptions(words, table, Operands::kNone, nullptr, &args->help);
  // Help returns OK before the required options are checked, so a caller has to look at args->help
  // before it uses the other fields.
  if (!s.ok() || args->help) return s;
  if (!api || !version || !method) return Usage("--api, --version and --method are required");
  if (!ParseVersion(*version, &args->version)) return Usage("--version '" + *version + "' is not an integer");
  if (args->user && args->user->empty()) return Usage("--user needs a name");
  // ParseVersion serves as a plain int parser here. 0 and -5 parse and then fail the lower bound,
  // 3601 the upper one. Without the option the field keeps its default.
  if (timeout && (!ParseVersion(*timeout, &args->request_timeout_seconds) || args->request_timeout_seconds < 1 ||
                  args->request_timeout_seconds > kMaxRequestTimeoutSeconds)) {
    return Usage("--request-timeout '" + *timeout + "' is not a number of seconds from 1 to 3600");
  }
  args->api = *api;
  args->method = *method;
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
