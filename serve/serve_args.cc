#include "serve/serve_args.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "host/call_args.h"
#include "common/options.h"

namespace torq {
namespace host {

const char kServeUsage[] =
    "usage: torq-webapi serve [--listen HOST:PORT] [--user NAME] [--module-dir DIR]\n"
    "                         [--request-timeout SECONDS] [--server-name NAME]...\n"
    "                         [--workers N] [--new-token] [--access-log]\n"
    "                         [--login [--deny-user NAME]... [--session-idle SECONDS]\n"
    "                                  [--pam-service NAME]]\n"
    "                         [--tls-cert FILE --tls-key FILE]\n"
    "  --listen   numeric address or localhost, and port (default 127.0.0.1:8631;\n"
    "             port 0: any free one). Only loopback peers are served on a\n"
    "             loopback address\n"
    "  --user     the user served (required as root; others serve themselves)\n"
    "  --module-dir  modules to load (default: $TORQ_MODULE_DIR, else ../modules\n"
    "             beside this program)\n"
    "  --request-timeout  seconds one request may run before it is ended (10)\n"
    "  --workers  worker processes kept for each user (8; 0: a new process for\n"
    "             each request)\n"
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
    "  --tls-cert, --tls-key  serve HTTPS with this PEM certificate and key (the\n"
    "             key closed to group and others); --login on an address that\n"
    "             is not loopback needs them\n"
    "Prints the address to open on standard output: with its access token, or\n"
    "with --login the bare address of the login page.\n";

namespace {

torq::Status Usage(const std::string& why) { return torq::Status::InvalidArgument(why); }

// Letters, digits, '-' and '.', as a DNS name is written; no port.
bool IsServerName(const std::string& name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), allowed);
}

bool ParsePort(const std::string& text, int* port) {
  int value = 0;
  if (text.size() > 5 || !ParseVersion(text, &value) || text[0] == '-') return false;
  if (value > 65535) return false;
  *port = value;
  return true;
}

// The options that only a login server takes, and the pairing of the TLS files.
torq::Status CheckLoginOptions(const std::optional<std::string>& idle, const std::optional<std::string>& pam,
                               bool named_denied, ServeArgs* args) {
  if (pam.has_value()) {
    // A file name in /etc/pam.d, never a path.
    if (!IsServerName(*pam) || (*pam)[0] == '.' || (*pam)[0] == '-') {
      return Usage("--pam-service '" + *pam + "' is not a service name");
    }
    args->pam_service = *pam;
  }
  if (idle.has_value()) {
    int seconds = 0;
    if (!ParseVersion(*idle, &seconds) || seconds < 1 || seconds > 12 * 3600) {
      return Usage("--session-idle '" + *idle + "' is not a number of seconds from 1 to 43200");
    }
    args->session_idle_seconds = seconds;
  }
  if (!args->login && (idle.has_value() || pam.has_value() || named_denied)) {
    return Usage("--session-idle, --pam-service and --deny-user need --login");
  }
  if (args->login && args->user.has_value()) return Usage("--login serves every user: it takes no --user");
  if (args->tls_cert.has_value() != args->tls_key.has_value()) return Usage("--tls-cert and --tls-key go together");
  return torq::Status::OK();
}

torq::Status ApplyOptions(const std::optional<std::string>& listen, const std::optional<std::string>& timeout,
                          const std::optional<std::string>& workers, ServeArgs* args) {
  if (listen.has_value()) {
    torq::Status s = ParseListenAddress(*listen, &args->listen);
    if (!s.ok()) return s;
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
    if (!ParseVersion(*workers, &count) || count < 0 || count > kMaxWorkersPerUser) {
      return Usage("--workers '" + *workers + "' is not a number from 0 to " + std::to_string(kMaxWorkersPerUser));
    }
    args->workers_per_user = count;
  }
  if (args->user && args->user->empty()) return Usage("--user needs a name");
  return torq::Status::OK();
}

}  // namespace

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
    if (inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a)) return "[::1]";
    return "[" + host + "]";
  }
  return host == "0.0.0.0" ? "127.0.0.1" : host;
}

torq::Status ParseListenAddress(const std::string& text, ListenAddress* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Usage("--listen '" + text + "' is not HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  ListenAddress parsed;
  parsed.is_ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (parsed.is_ipv6) host = host.substr(1, host.size() - 2);
  unsigned char probe[sizeof(in6_addr)];
  if (inet_pton(parsed.is_ipv6 ? AF_INET6 : AF_INET, host.c_str(), probe) != 1) {
    return Usage("--listen '" + text + "': the host must be a numeric address ([...] for IPv6) or localhost");
  }
  if (!ParsePort(text.substr(colon + 1), &parsed.port)) {
    return Usage("--listen '" + text + "': the port must be a number from 0 to 65535");
  }
  parsed.host = host;
  *address = parsed;
  return torq::Status::OK();
}

torq::Status ParseServeArgs(const std::vector<std::string>& words, ServeArgs* args) {
  std::optional<std::string> listen, timeout, workers, idle, pam;
  bool named_denied = false;
  const OptionReader add_denied = [args, &named_denied](const std::string& option, const std::string& name) {
    if (name.empty()) return Usage(option + " needs a name");
    args->denied_users.push_back(name);
    named_denied = true;
    return torq::Status::OK();
  };
  const OptionReader add_name = [args](const std::string& option, const std::string& name) {
    if (!IsServerName(name)) return Usage(option + " '" + name + "' is not a host name");
    args->server_names.push_back(name);
    return torq::Status::OK();
  };
  const OptionTable table{{{"--listen", Once(&listen)},
                           {"--user", Once(&args->user)},
                           {"--module-dir", Once(&args->module_dir)},
                           {"--request-timeout", Once(&timeout)},
                           {"--workers", Once(&workers)},
                           {"--server-name", add_name},
                           {"--deny-user", add_denied},
                           {"--session-idle", Once(&idle)},
                           {"--pam-service", Once(&pam)},
                           {"--tls-cert", Once(&args->tls_cert)},
                           {"--tls-key", Once(&args->tls_key)}},
                          {{"--new-token", &args->new_token},
                           {"--access-log", &args->access_log},
                           {"--login", &args->login}},
                          {}};
  torq::Status s = ReadOptions(words, table, Operands::kNone, nullptr, &args->help);
  if (!s.ok() || args->help) return s;
  s = ApplyOptions(listen, timeout, workers, args);
  if (!s.ok()) return s;
  return CheckLoginOptions(idle, pam, named_denied, args);
}

}  // namespace host
}  // namespace torq
