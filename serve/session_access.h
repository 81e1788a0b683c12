// Who a request of `serve` acts for: the API token, or a session's cookie
// with its CSRF token from a same-origin page. Starts and ends sessions,
// and serves the panel and "/session" by them.
#ifndef TORQ_SERVE_SESSION_ACCESS_H_
#define TORQ_SERVE_SESSION_ACCESS_H_

#include <microhttpd.h>

#include <optional>
#include <string>
#include <utility>

#include "login/clock.h"
#include "login/session_table.h"
#include "serve/http_reply.h"

namespace torq {
namespace host {

class SessionAccess {
 public:
  // `token` is "" for a server of logins, which issues none; `user` is whom
  // the token acts for. The cookie is Secure over `tls`.
  SessionAccess(const login::SessionOptions& options, std::string token, std::string user, bool tls,
                bool login_server);
  SessionAccess(const SessionAccess&) = delete;
  SessionAccess& operator=(const SessionAccess&) = delete;

  // A new session of `user`: its CSRF token in the body, its cookie set.
  Reply StartSession(const std::string& user);
  // GET /: the panel, or a token server's start of a session.
  Reply ServePanel(MHD_Connection* connection);
  // GET /session: the session's user and CSRF token.
  Reply ServeSession(MHD_Connection* connection);
  // POST /logout: ends only the session whose cookie and CSRF token the
  // request carries.
  Reply Logout(MHD_Connection* connection);
  // Whom an API request acts for, if anyone.
  std::optional<std::string> AuthorisedUser(MHD_Connection* connection);

 private:
  std::optional<std::pair<std::string, login::SessionInfo>> FindSession(MHD_Connection* connection);
  std::optional<std::pair<std::string, std::string>> AuthorisedSession(MHD_Connection* connection);

  const std::string token_;
  const std::string user_;
  const bool tls_;
  const bool login_server_;
  login::SteadyClock clock_;
  login::SessionTable sessions_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SESSION_ACCESS_H_
