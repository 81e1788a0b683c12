/*
 * Works out from a request's headers, cookies and query whom it acts for, and builds the replies
 * that start, show and end sessions. A request with an Authorization header is judged by the token
 * alone; otherwise AuthorisedSession wants a same-origin request, a cookie and its CSRF token, and
 * an account that still has the session's uid. Choosing which page to show is looser: HasSession
 * asks only for a cookie that names a session. StartSession issues the cookie and CSRF token that
 * those later checks compare.
 */
#include "serve/session_access.h"

#include "common/random_token.h"
#include "common/user_db.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "serve/http_request.h"
#include "panel/panel.h"
#include "serve/pages.h"
#include "serve/request_rules.h"

namespace torq {
namespace host {

namespace {

// For the value "abc" over TLS the attributes after the name are "=abc; HttpOnly; SameSite=Strict;
// Path=/; Secure". An expired cookie adds "; Max-Age=0", which makes the browser drop the one it
// holds under the same name and path.
std::string SessionCookie(const std::string& value, bool expired, bool secure) {
  return std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/" +
         (secure ? "; Secure" : "") + (expired ? "; Max-Age=0" : "");
}

}  // namespace

const char kUserActivityHeader[] = "X-User-Activity";

// clock_ is declared before sessions_ in the class, so it is already constructed when the table
// receives it; that order has to stay.
SessionAccess::SessionAccess(const login::SessionOptions& options, std::string token, std::string user, bool tls,
                             bool login_server)
    : token_(std::move(token)),
      user_(std::move(user)),
      tls_(tls),
      login_server_(login_server),
      idle_timeout_(options.idle_timeout),
      sessions_(clock_, options) {}

// A request may carry several session cookies, and one that names a session is enough. No CSRF
// token is asked for, so this only picks a page and never authorises a call.
bool SessionAccess::HasSession(MHD_Connection* connection) {
  for (const std::string& cookie : SessionCookies(connection)) {
    if (sessions_.Find(cookie).has_value()) return true;
  }
  return false;
}

std::optional<std::pair<std::string, login::SessionInfo>> SessionAccess::AuthorisedSession(
    MHD_Connection* connection, bool activity) {
  if (!IsSameOriginFetch(connection)) return std::nullopt;
  const std::string csrf_token = Header(connection, "X-CSRF-Token");
  for (const std::string& cookie : SessionCookies(connection)) {
    std::optional<login::SessionInfo> session = sessions_.Authorize(cookie, csrf_token, activity);
    // A cookie that does not pass is skipped, as a later one may belong to the CSRF token that was
    // sent.
    if (!session.has_value()) continue;
    torq::SystemUser account;
    // A session made for uid 1001 ends here once its name resolves to 1002. A failed lookup is
    // treated the same way, and no further cookie is tried.
    if (!torq::LookUpUserByName(session->user, &account).ok() || account.uid != session->uid) {
      sessions_.End(cookie);
      return std::nullopt;
    }
    return std::make_pair(cookie, *session);
  }
  return std::nullopt;
}

Reply SessionAccess::StartSession(const std::string& user) {
  torq::SystemUser account;
  // The uid is read first because Create binds the session to it; a name that cannot be looked up
  // gets 401 and no session.
  if (!torq::LookUpUserByName(user, &account).ok()) return Refusal(401, kHostNotAuthenticated);
  login::SessionCredentials credentials;
  const torq::Status s = sessions_.Create(user, account.uid, &credentials);
  if (s.code() == torq::Status::Code::kBusy) return Busy();
  if (!s.ok()) return Refusal(500, kHostModuleFailed);
  Json::Value data(Json::objectValue);
  data["user"] = user;
  data["csrf_token"] = credentials.csrf_token;
  Reply started = JsonReply(200, SuccessReply(data));
  started.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie(credentials.cookie, false, tls_)}};
  return started;
}

// A token server's address carries the token: the panel it opens starts
// the session with it (POST /session) and takes it out of the address bar.
Reply SessionAccess::ServePanel(MHD_Connection* connection) {
  // A server of logins shows its login page until a session starts. The
  // panel sends the person back to it ("?left=") when its session is over:
  // the cookie goes too, whoever set it.
  if (login_server_) {
    if (MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "left") != nullptr) {
      Reply page = PageReply(200, std::string(LoginPage()));
      page.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, SessionCookie("", true, tls_));
      return page;
    }
    return PageReply(200, std::string(HasSession(connection) ? PanelPage() : LoginPage()));
  }
  const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
  if (token != nullptr) {
    // A token in the address decides alone: a wrong one gets 401 even when the request also
    // carries a session's cookie.
    if (!torq::ConstantTimeEquals(token_, token)) return PageReply(401, kWrongKeyPage);
    return PageReply(200, std::string(PanelPage()));
  }
  if (!HasSession(connection)) return PageReply(401, kOpenAddressPage);
  return PageReply(200, std::string(PanelPage()));
}

Reply SessionAccess::ServeSessionStart(MHD_Connection* connection) {
  const std::string bearer = BearerToken(Header(connection, MHD_HTTP_HEADER_AUTHORIZATION));
  if (!torq::ConstantTimeEquals(token_, bearer)) return Refusal(401, kHostNotAuthenticated);
  return StartSession(user_);
}

Reply SessionAccess::ServeSession(MHD_Connection* connection) {
  const auto session = AuthorisedSession(connection, false);
  if (!session.has_value()) return Refusal(401, kHostNotAuthenticated);
  Json::Value data(Json::objectValue);
  data["user"] = session->second.user;
  data["idle_seconds"] = static_cast<Json::Int64>(idle_timeout_.count());
  // Present only on a server of logins; a token server's reply has no "login" at all rather than
  // false.
  if (login_server_) data["login"] = true;
  return JsonReply(200, SuccessReply(data));
}

// A Bearer token alone, or a session cookie with the session's CSRF token
// from a same-origin page. A Bearer header that is wrong is never helped
// out by a cookie.
std::optional<std::string> SessionAccess::AuthorisedUser(MHD_Connection* connection) {
  if (HasHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION)) {
    const std::string bearer = BearerToken(Header(connection, MHD_HTTP_HEADER_AUTHORIZATION));
    if (torq::ConstantTimeEquals(token_, bearer)) return user_;
    return std::nullopt;
  }
  // Only the presence of the activity header counts; its value is not read.
  const auto session = AuthorisedSession(connection, HasHeader(connection, kUserActivityHeader));
  if (!session.has_value()) return std::nullopt;
  return session->second.user;
}

// The second part of the pair is what SessionLive takes: an empty one counts as live at once,
// while a cookie is looked up anew on each call.
std::optional<std::pair<std::string, std::string>> SessionAccess::AuthorisedStream(MHD_Connection* connection) {
  if (HasHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION)) {
    const std::optional<std::string> user = AuthorisedUser(connection);
    if (!user.has_value()) return std::nullopt;
    return std::make_pair(*user, std::string());
  }
  // Opening a stream is no doing of the person's: it keeps no session alive.
  const auto session = AuthorisedSession(connection, false);
  if (!session.has_value()) return std::nullopt;
  return std::make_pair(session->second.user, session->first);
}

// Checks the uid as AuthorisedSession does, but a mismatch only answers false here: the session is
// not ended.
bool SessionAccess::SessionLive(const std::string& cookie) {
  if (cookie.empty()) return true;
  const std::optional<login::SessionInfo> session = sessions_.Find(cookie);
  torq::SystemUser account;
  return session.has_value() && torq::LookUpUserByName(session->user, &account).ok() && account.uid == session->uid;
}

Reply SessionAccess::Logout(MHD_Connection* connection) {
  const auto session = AuthorisedSession(connection, false);
  if (!session.has_value()) return Refusal(401, kHostNotAuthenticated);
  sessions_.End(session->first);
  Reply done = JsonReply(200, SuccessReply(Json::Value()));
  done.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie("", true, tls_)}};
  return done;
}

}  // namespace host
}  // namespace torq
