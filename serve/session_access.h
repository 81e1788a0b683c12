// Who a request of `serve` acts for: the API token, or a session's cookie
// with its CSRF token from a same-origin page. Starts and ends sessions,
// and serves the panel and "/session" by them.
#ifndef TORQ_SERVE_SESSION_ACCESS_H_
#define TORQ_SERVE_SESSION_ACCESS_H_

#include <microhttpd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "login/clock.h"
#include "login/session_table.h"
#include "serve/http_reply.h"

namespace torq {
namespace host {

// The session's secret (its CSRF token) is handed over once, in the reply
// that starts the session: a request that carries only the cookie, which a
// browser sends to every port of this host, never gets it back. A session
// belongs to its account's user id as well as its name.
class SessionAccess {
 public:
  // `token` is "" for a server of logins, which issues none; `user` is whom
  // the token acts for. The cookie is Secure over `tls`.
  SessionAccess(const login::SessionOptions& options, std::string token, std::string user, bool tls,
                bool login_server);
  SessionAccess(const SessionAccess&) = delete;
  SessionAccess& operator=(const SessionAccess&) = delete;

  // A new session of `user`, bound to the uid her name has now: its CSRF
  // token in the body, its cookie set.
  Reply StartSession(const std::string& user);
  // GET /: the panel, or a page that says how to reach it.
  Reply ServePanel(MHD_Connection* connection);
  // POST /session: a token server's session, for the bearer of its token.
  Reply ServeSessionStart(MHD_Connection* connection);
  // GET /session: the user of a whole session (cookie and secret).
  Reply ServeSession(MHD_Connection* connection);
  // POST /logout: ends only the session whose cookie and CSRF token the
  // request carries.
  Reply Logout(MHD_Connection* connection);
  // Whom an API request acts for, if anyone.
  std::optional<std::string> AuthorisedUser(MHD_Connection* connection);
  // The same for an event stream, with the cookie of the session it lives
  // by ("" for the API token, which lives as long as the server).
  std::optional<std::pair<std::string, std::string>> AuthorisedStream(MHD_Connection* connection);
  // Whether that session still stands; asking is no use of it.
  bool SessionLive(const std::string& cookie);

 private:
  bool HasSession(MHD_Connection* connection);
  // The cookie and session of a whole session from a same-origin page
  // whose account is still the one it was made for; a session whose name
  // now names another account is ended. `activity`: the person asked for
  // this request.
  std::optional<std::pair<std::string, login::SessionInfo>> AuthorisedSession(MHD_Connection* connection,
                                                                             bool activity);

  const std::string token_;
  const std::string user_;
  const bool tls_;
  const bool login_server_;
  const std::chrono::seconds idle_timeout_;
  login::SteadyClock clock_;
  login::SessionTable sessions_;
};

// The header the panel adds to a request the person asked for; the
// panel's own refreshes go without it.
extern const char kUserActivityHeader[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SESSION_ACCESS_H_
