/*
 * Turns the words after `serve` into a ServeArgs and holds the usage text. ReadServeOptions runs a
 * table of readers over the words, keeps values that need a check as text, and passes them to
 * ApplyOptions and ApplyLoginOptions, which test the range and fill the fields. Rules between
 * options wait for CheckServeArgs, so a caller can merge a settings file in between;
 * ParseServeArgs runs the two back to back. The set of noted names links the two steps. After a
 * failure the ServeArgs may be partly filled, so it should be dropped.
 */
#include "serve/serve_args.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "host/call_args.h"
#include "common/options.h"

namespace torq {
namespace host {

// The port 8631 and the account torq-web repeat the defaults in ListenAddress and ServeArgs, and
// 12 h repeats the limit in ApplyLoginOptions. They are typed by hand, so a change there needs one
// here.
const char kServeUsage[] =
    "usage: torq-webapi serve [--config FILE] [--listen HOST:PORT] [--user NAME]\n"
    "                         [--module-dir DIR] [--request-timeout SECONDS]\n"
    "                         [--server-name NAME]... [--workers N] [--worker-memory MIB]\n"
    "                         [--new-token]\n"
    "                         [--access-log]\n"
    "                         [--login [--deny-user NAME]... [--session-idle SECONDS]\n"
    "                                  [--pam-service NAME] [--front-user NAME]]\n"
    "                         [--tls-cert FILE --tls-key FILE]\n"
    "  --config   settings file: one NAME = VALUE a line, NAME one of listen,\n"
    "             tls-cert, tls-key, server-name, deny-user, session-idle,\n"
    "             workers; options given here override it (default for an\n"
    "             installed --login server: /etc/torq/webapi.conf)\n"
    "  --listen   numeric address or localhost, and port (default 127.0.0.1:8631;\n"
    "             port 0: any free one). Only loopback peers are served on a\n"
    "             loopback address. A socket that systemd hands over is served\n"
    "             in its place\n"
    "  --user     the user served (required as root; others serve themselves)\n"
    "  --module-dir  modules to load (default: $TORQ_MODULE_DIR, else the\n"
    "             installed modules, or ../modules beside a program in a build tree)\n"
    "  --request-timeout  seconds one request may run before it is ended (10)\n"
    "  --workers  worker processes kept for each user (8; 0: a new process for\n"
    "             each request)\n"
    "  --worker-memory  MiB that idle workers may hold, all users together;\n"
    "             past it those unused the longest end (default: a quarter of\n"
    "             the machine's memory)\n"
    "  --server-name  a host name that browsers use for this server (repeatable);\n"
    "             requests for any other name are refused\n"
    "  --new-token  make a new access token instead of reusing the kept one\n"
    "  --access-log  log every request, not only refused and failed ones\n"
    "  --login    (root only) every system user logs in with her password, through\n"
    "             PAM service torq-webapi; no token is issued\n"
    "  --deny-user  a user never let in (repeatable; root always is)\n"
    "  --session-idle  seconds a login session lives unused (900); at most 12 h\n"
    "             in all\n"
    "  --pam-service  the PAM service that checks passwords (torq-webapi)\n"
    "  --front-user  the system account that the web front runs as (torq-web);\n"
    "             only a small helper that checks passwords and starts the\n"
    "             users' workers stays root\n"
    "  --tls-cert, --tls-key  serve HTTPS with this PEM certificate and key (the\n"
    "             key closed to group and others); --login on an address that\n"
    "             is not loopback needs them\n"
    "Prints the address to open on standard output: with its access token, or\n"
    "with --login the bare address of the login page.\n";

namespace {

torq::Status Usage(const std::string& why) { return torq::Status::InvalidArgument(why); }

// Letters, digits, '-' and '.', as a DNS name is written; no port.
bool IsServerName(const std::string& name) {
  // Spelled-out ASCII ranges keep the answer independent of the locale. Account and PAM service
  // names go through this test as well, so a character added here is let into those too.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  // 253 is the longest a DNS name can be in text form. The test for empty is needed because all_of
  // is true of an empty range.
  return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), allowed);
}

// Writes `port` only on success.
bool ParsePort(const std::string& text, int* port) {
  int value = 0;
  // 65535 has five digits, so longer text is refused before it is converted, even "000080". The
  // '-' is tested as a character because "-0" equals 0 and would pass a check of the value alone.
  if (text.size() > 5 || !ParseVersion(text, &value) || text[0] == '-') return false;
  if (value > 65535) return false;
  *port = value;
  return true;
}

// The values of the options that only a login server takes.
torq::Status ApplyLoginOptions(const std::optional<std::string>& idle, const std::optional<std::string>& pam,
                               const std::optional<std::string>& front_user, ServeArgs* args) {
  // IsServerName lets a leading '-' through, hence the separate test: "-x" is refused by it,
  // "../root" by the '/' that IsServerName does not allow.
  if (front_user.has_value()) {
    if (front_user->empty() || (*front_user)[0] == '-' || !IsServerName(*front_user)) {
      return Usage("--front-user '" + *front_user + "' is not an account name");
    }
    args->front_user = *front_user;
  }
  // With no '/' among the allowed characters "../shadow" is refused already; the test of the first
  // character also stops "..", which consists of allowed characters.
  if (pam.has_value()) {
    // A file name in /etc/pam.d, never a path.
    if (!IsServerName(*pam) || (*pam)[0] == '.' || (*pam)[0] == '-') {
      return Usage("--pam-service '" + *pam + "' is not a service name");
    }
    args->pam_service = *pam;
  }
  if (idle.has_value()) {
    int seconds = 0;
    // 12 * 3600 is the 43200 of the message, so 43200 is accepted and 43201 refused. The two are
    // written separately and have to change together.
    if (!ParseVersion(*idle, &seconds) || seconds < 1 || seconds > 12 * 3600) {
      return Usage("--session-idle '" + *idle + "' is not a number of seconds from 1 to 43200");
    }
    args->session_idle_seconds = seconds;
  }
  return torq::Status::OK();
}

// Each reader notes the option it read in `named`.
std::map<std::string, OptionReader> Noting(std::map<std::string, OptionReader> readers, std::set<std::string>* named) {
  // A caller that does not ask for the names gets the readers back unwrapped.
  if (named == nullptr) return readers;
  for (auto& entry : readers) {
    // The old reader is copied into the lambda before the assignment replaces it. Capturing
    // `entry` by reference instead would leave the lambda referring to itself. `named` is kept as
    // a pointer and must outlive the readers.
    entry.second = [reader = entry.second, named](const std::string& option, const std::string& value) {
      // Drops the leading "--", so "--listen" is noted as "listen", the form CheckServeArgs looks
      // up; a key in the table therefore needs those two characters. The name is noted before the
      // value is read, so a refused value leaves its name in the set.
      named->insert(option.substr(2));
      return reader(option, value);
    };
  }
  return readers;
}

// Checks and stores one option after another, so an error leaves the earlier ones stored: with
// "--worker-memory 512 --workers 65" the 512 is already in `args` when 65 is refused.
torq::Status ApplyOptions(const std::optional<std::string>& listen, const std::optional<std::string>& timeout,
                          const std::optional<std::string>& workers, const std::optional<std::string>& memory,
                          ServeArgs* args) {
  if (memory.has_value()) {
    int mib = 0;
    // 0 is refused because the field uses 0 for a quarter of the machine's memory; leaving the
    // option out is how to ask for that. The upper bound, 1 << 20, is the 1048576 of the message.
    if (!ParseVersion(*memory, &mib) || mib < 1 || mib > (1 << 20)) {
      return Usage("--worker-memory '" + *memory + "' is not a number of MiB from 1 to 1048576");
    }
    args->worker_memory_mib = static_cast<uint64_t>(mib);
  }
  if (listen.has_value()) {
    torq::Status s = ParseListenAddress(*listen, &args->listen);
    if (!s.ok()) return s;
    // Set even when the address equals the default, since the warning about a socket handed over
    // by systemd depends on whether an address was asked for.
    args->listen_named = true;
  }
  if (timeout.has_value()) {
    int seconds = 0;
    if (!ParseVersion(*timeout, &seconds) || seconds < 1 || seconds > 3600) {
      return Usage("--request-timeout '" + *timeout + "' is not a number of seconds from 1 to 3600");
    }
    args->request_timeout_seconds = seconds;
  }
  if (workers.has_value()) {
    int count = 0;
    // Unlike the memory and the timeout, 0 is a valid value here: it asks for a new process for
    // each request.
    if (!ParseVersion(*workers, &count) || count < 0 || count > kMaxWorkersPerUser) {
      return Usage("--workers '" + *workers + "' is not a number from 0 to " + std::to_string(kMaxWorkersPerUser));
    }
    args->workers_per_user = count;
  }
  // The reader of --user stores straight into `args`, so an empty name is caught here and not on
  // reading.
  if (args->user && args->user->empty()) return Usage("--user needs a name");
  return torq::Status::OK();
}

}  // namespace

// A host that does not parse counts as not loopback.
bool ListenAddress::IsLoopback() const {
  if (is_ipv6) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string ListenAddress::UrlHost() const {
  if (is_ipv6) {
    in6_addr a{};
    // Parsed rather than compared as text, since the unspecified IPv6 address has several
    // spellings, such as "::" and "0:0:0:0:0:0:0:0".
    if (inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a)) return "[::1]";
    return "[" + host + "]";
  }
  return host == "0.0.0.0" ? "127.0.0.1" : host;
}

// Builds the result in a local, so `address` keeps its old value when the text is refused.
torq::Status ParseListenAddress(const std::string& text, ListenAddress* address) {
  // The last colon is the separator, as an IPv6 host has colons of its own: "[::1]:9000" splits
  // into "[::1]" and "9000". Without brackets "::1:80" gives the host "::1", which is then tried
  // as IPv4 and refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Usage("--listen '" + text + "' is not HOST:PORT");
  std::string host = text.substr(0, colon);
  // An exact match and no name lookup: "localhost.evil" stays as it is and fails the numeric test
  // below.
  if (host == "localhost") host = "127.0.0.1";
  ListenAddress parsed;
  parsed.is_ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (parsed.is_ipv6) host = host.substr(1, host.size() - 2);
  // Large enough for either family; the bytes are not used, only whether inet_pton accepts the
  // text.
  unsigned char probe[sizeof(in6_addr)];
  if (inet_pton(parsed.is_ipv6 ? AF_INET6 : AF_INET, host.c_str(), probe) != 1) {
    return Usage("--listen '" + text + "': the host must be a numeric address ([...] for IPv6) or localhost");
  }
  if (!ParsePort(text.substr(colon + 1), &parsed.port)) {
    return Usage("--listen '" + text + "': the port must be a number from 0 to 65535");
  }
  // Stored without the brackets, because IsLoopback and UrlHost hand it to inet_pton; UrlHost puts
  // them back.
  parsed.host = host;
  *address = parsed;
  return torq::Status::OK();
}

torq::Status ReadServeOptions(const std::vector<std::string>& words, ServeArgs* args, std::set<std::string>* named) {
  // These need a conversion or a check, so they are held as text until all words are read. The
  // table points at them and at fields of `args`.
  std::optional<std::string> listen, timeout, workers, memory, idle, pam, front_user;
  // Adds to a list that starts with "root", so no command line can take root off it.
  const OptionReader add_denied = [args](const std::string& option, const std::string& name) {
    if (name.empty()) return Usage(option + " needs a name");
    args->denied_users.push_back(name);
    return torq::Status::OK();
  };
  const OptionReader add_name = [args](const std::string& option, const std::string& name) {
    if (!IsServerName(name)) return Usage(option + " '" + name + "' is not a host name");
    args->server_names.push_back(name);
    return torq::Status::OK();
  };
  // Only options with a value are wrapped by Noting; the flags --new-token, --access-log and
  // --login never appear in `named`.
  const OptionTable table{Noting({{"--listen", Once(&listen)},
                                  {"--user", Once(&args->user)},
                                  {"--module-dir", Once(&args->module_dir)},
                                  {"--config", Once(&args->config_file)},
                                  {"--request-timeout", Once(&timeout)},
                                  {"--workers", Once(&workers)},
                                  {"--worker-memory", Once(&memory)},
                                  {"--server-name", add_name},
                                  {"--deny-user", add_denied},
                                  {"--session-idle", Once(&idle)},
                                  {"--pam-service", Once(&pam)},
                                  {"--front-user", Once(&front_user)},
                                  {"--tls-cert", Once(&args->tls_cert)},
                                  {"--tls-key", Once(&args->tls_key)}},
                                 named),
                          {{"--new-token", &args->new_token},
                           {"--access-log", &args->access_log},
                           {"--login", &args->login}},
                          {}};
  // Once help is asked for, the values held as text are neither checked nor stored, so callers
  // must look at `help` before using other fields.
  torq::Status s = ReadOptions(words, table, Operands::kNone, nullptr, &args->help);
  if (!s.ok() || args->help) return s;
  s = ApplyOptions(listen, timeout, workers, memory, args);
  if (!s.ok()) return s;
  return ApplyLoginOptions(idle, pam, front_user, args);
}

torq::Status CheckServeArgs(const ServeArgs& args, const std::set<std::string>& named) {
  // Each count is 0 or 1, and a sum above 0 becomes true. Looking at the names instead of the
  // fields lets a settings file hold login settings while the server runs without --login.
  const bool named_login_option = named.count("session-idle") + named.count("pam-service") + named.count("deny-user") +
                                  named.count("front-user");
  if (!args.login && named_login_option) {
    return Usage("--session-idle, --pam-service, --front-user and --deny-user need --login");
  }
  if (args.login && args.user.has_value()) return Usage("--login serves every user: it takes no --user");
  // Compares presence alone: both set or both unset passes.
  if (args.tls_cert.has_value() != args.tls_key.has_value()) return Usage("--tls-cert and --tls-key go together");
  return torq::Status::OK();
}

// Reads no settings file, even when --config names one. A request for help returns before the
// rules between options are applied.
torq::Status ParseServeArgs(const std::vector<std::string>& words, ServeArgs* args) {
  std::set<std::string> named;
  torq::Status s = ReadServeOptions(words, args, &named);
  if (!s.ok() || args->help) return s;
  return CheckServeArgs(*args, named);
}

}  // namespace host
}  // namespace torq
