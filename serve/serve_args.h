// The command line of `torq-webapi serve`.
#ifndef TORQ_SERVE_SERVE_ARGS_H_
#define TORQ_SERVE_SERVE_ARGS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/status.h"
#include "host/call_args.h"
#include "serve/serve_defaults.h"

namespace torq {
namespace host {

struct ListenAddress {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  int port = 8631;                 // 0: any free port
  bool is_ipv6 = false;

  bool IsLoopback() const;
  // How the address is written in a URL ("[::1]" for IPv6); an unspecified
  // address (0.0.0.0, ::) is reached through the loopback address.
  std::string UrlHost() const;
};

constexpr int kMaxWorkersPerUser = 64;

struct ServeArgs {
  ListenAddress listen;
  bool listen_named = false;  // by --listen or the settings, not the default
  std::optional<std::string> user;
  std::optional<std::string> module_dir;
  // The settings file; an installed login server reads /etc/torq/webapi.conf
  // when none is named.
  std::optional<std::string> config_file;
  std::vector<std::string> server_names;  // names the browser may reach the server by
  int request_timeout_seconds = kDefaultRequestTimeoutSeconds;
  int workers_per_user = kDefaultWorkersPerUser;  // 0: a new process for each request
  uint64_t worker_memory_mib = 0;  // idle workers' memory kept; 0: a quarter of the machine's
  bool new_token = false;   // a fresh token even when the kept one is still good
  bool access_log = false;  // a log line for every request
  // Every system user logs in with her password, instead of one user
  // served with a token.
  bool login = false;
  std::vector<std::string> denied_users{"root"};  // never let in, whatever the password
  std::optional<int> session_idle_seconds;  // unset: the session table's own default
  std::optional<std::string> pam_service;   // /etc/pam.d/<service>; unset: the PAM check's default
  std::string front_user = "torq-web";      // the account of the process that faces the network
  std::optional<std::string> tls_cert;  // PEM files; both or neither
  std::optional<std::string> tls_key;
  bool help = false;
};

// Parses the words after "serve":
//   [--config FILE] [--listen HOST:PORT] [--user NAME] [--module-dir DIR]
//   [--request-timeout SECONDS] [--server-name NAME]... [--workers N]
//   [--worker-memory MIB] [--new-token]
//   [--access-log] [--login [--deny-user NAME]... [--session-idle SECONDS]
//   [--pam-service NAME]]
//   [--tls-cert FILE --tls-key FILE] | --help
// ReadServeOptions, then CheckServeArgs.
torq::Status ParseServeArgs(const std::vector<std::string>& words, ServeArgs* args);

// Reads the options of `words` into `args`, each value checked, and notes
// the name of each option read ("listen" for --listen) in `named` when it
// is given. Options of lists add to the lists.
torq::Status ReadServeOptions(const std::vector<std::string>& words, ServeArgs* args, std::set<std::string>* named);

// The rules between options: those of a login server only when `named`
// (the command line) names them with --login, no --user with --login, and
// the TLS files both or neither.
torq::Status CheckServeArgs(const ServeArgs& args, const std::set<std::string>& named);

// "HOST:PORT" with a numeric IPv4 host or "localhost" (127.0.0.1), or
// "[V6]:PORT"; PORT 0 to 65535.
torq::Status ParseListenAddress(const std::string& text, ListenAddress* address);

extern const char kServeUsage[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_ARGS_H_
