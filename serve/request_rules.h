// The rules in front of the web API, apart from the server library: who a
// request comes from, whether it is addressed to this server, and which
// call its form makes.
#ifndef TORQ_SERVE_REQUEST_RULES_H_
#define TORQ_SERVE_REQUEST_RULES_H_

#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"

namespace torq {
namespace host {

extern const char kSessionCookie[];

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Every value of the session cookie in a Cookie header, in order.
std::vector<std::string> SessionCookieValues(const std::string& cookie_header);
// The token of an "Authorization: Bearer TOKEN" header; "" otherwise.
std::string BearerToken(const std::string& authorization_header);
// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool IsLoopbackPeer(const std::string& address);

// The names a browser may reach this server by: its own address (and
// "localhost" on loopback) and the names given with --server-name, each
// with the port, or without it when it is the scheme's default (80 for
// HTTP, 443 under TLS; a given name also through a proxy on that default).
// Its own origins are the scheme and those hosts as a browser writes them.
// A Host or Origin naming anything else is another site's page, or a DNS
// name rebound to this machine. A server listening on every address is
// reached by any numeric address of the machine: a numeric host is never a
// rebound name.
class OwnOrigins {
 public:
  OwnOrigins(const ListenAddress& listen, int port, const std::vector<std::string>& server_names, bool tls);
  bool IsOwnHost(const std::string& host_header) const;
  bool IsOwnOrigin(const std::string& origin_header) const;

 private:
  void AddHost(const std::string& name, bool bare_too);
  bool IsNumericHost(const std::string& host, bool bare_too) const;

  std::string scheme_;           // "http://" or "https://"
  bool default_port_;            // the port is the scheme's default
  std::string port_suffix_;      // ":port"
  std::vector<std::string> hosts_;    // lower case, as Host may give them
  std::vector<std::string> origins_;  // lower case, as Origin gives them
  bool any_numeric_host_ = false;
};

// An application/x-www-form-urlencoded body: '&'-separated NAME=VALUE,
// '+' a blank, %XX a byte. False for a broken escape.
bool DecodeUrlEncodedForm(const std::string& body, FormFields* fields);

// The API call that a request's form fields make: "api", "version" (an
// integer) and "method", each once, and every other field a parameter,
// read as JSON or else as a string. An empty api or method name is a call
// too, answered as `call` answers it.
torq::Status ReadApiForm(const FormFields& fields, ChildRequest* request);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_REQUEST_RULES_H_
