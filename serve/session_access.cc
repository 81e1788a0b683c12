#include "serve/session_access.h"

#include "common/random_token.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "serve/http_request.h"
#include "panel/panel.h"
#include "serve/pages.h"
#include "serve/request_rules.h"

namespace torq {
namespace host {

namespace {

std::string SessionCookie(const std::string& value, bool expired, bool secure) {
  return std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/" +
         (secure ? "; Secure" : "") + (expired ? "; Max-Age=0" : "");
}

}  // namespace

SessionAccess::SessionAccess(const login::SessionOptions& options, std::string token, std::string user, bool tls,
                             bool login_server)
    : token_(std::move(token)),
      user_(std::move(user)),
      tls_(tls),
      login_server_(login_server),
      sessions_(clock_, options) {}

std::optional<std::pair<std::string, login::SessionInfo>> SessionAccess::FindSession(MHD_Connection* connection) {
  for (const std::string& cookie : SessionCookies(connection)) {
    std::optional<login::SessionInfo> session = sessions_.Find(cookie);
    if (session.has_value()) return std::make_pair(cookie, *session);
  }
  return std::nullopt;
}

// The cookie and user of the session that the request's cookie names,
// when the request carries that session's CSRF token and comes from a
// same-origin page.
std::optional<std::pair<std::string, std::string>> SessionAccess::AuthorisedSession(MHD_Connection* connection) {
  if (!IsSameOriginFetch(connection)) return std::nullopt;
  const std::string csrf_token = Header(connection, "X-CSRF-Token");
  for (const std::string& cookie : SessionCookies(connection)) {
    std::optional<std::string> user = sessions_.Authorize(cookie, csrf_token);
    if (user.has_value()) return std::make_pair(cookie, *user);
  }
  return std::nullopt;
}

Reply SessionAccess::StartSession(const std::string& user) {
  login::SessionCredentials credentials;
  const torq::Status s = sessions_.Create(user, &credentials);
  if (s.code() == torq::Status::Code::kBusy) return Busy();
  if (!s.ok()) return Refusal(500, kHostModuleFailed);
  Json::Value data(Json::objectValue);
  data["user"] = user;
  data["csrf_token"] = credentials.csrf_token;
  Reply started = JsonReply(200, SuccessReply(data));
  started.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie(credentials.cookie, false, tls_)}};
  return started;
}

// The address printed at start carries the token once: it starts a
// session, whose cookie scripts cannot read, and the address bar loses it.
Reply SessionAccess::ServePanel(MHD_Connection* connection) {
  // A server of logins shows its login page until a session starts.
  if (login_server_) {
    return PageReply(200, std::string(FindSession(connection).has_value() ? PanelPage() : LoginPage()));
  }
  const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
  if (token != nullptr) {
    if (!torq::ConstantTimeEquals(token_, token)) return PageReply(401, kWrongKeyPage);
    Reply started = StartSession(user_);
    if (started.status != 200) return started;
    started.status = 303;
    started.body.clear();
    started.type = kHtmlType;
    started.headers.emplace_back(MHD_HTTP_HEADER_LOCATION, "/");
    return started;
  }
  if (!FindSession(connection).has_value()) return PageReply(401, kOpenAddressPage);
  return PageReply(200, std::string(PanelPage()));
}

Reply SessionAccess::ServeSession(MHD_Connection* connection) {
  const auto session = FindSession(connection);
  if (!session.has_value() || !IsSameOriginFetch(connection)) return Refusal(401, kHostNotAuthenticated);
  Json::Value data(Json::objectValue);
  data["user"] = session->second.user;
  data["csrf_token"] = session->second.csrf_token;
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
  const auto session = AuthorisedSession(connection);
  if (!session.has_value()) return std::nullopt;
  return session->second;
}

Reply SessionAccess::Logout(MHD_Connection* connection) {
  const auto session = AuthorisedSession(connection);
  if (!session.has_value()) return Refusal(401, kHostNotAuthenticated);
  sessions_.End(session->first);
  Reply done = JsonReply(200, SuccessReply(Json::Value()));
  done.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie("", true, tls_)}};
  return done;
}

}  // namespace host
}  // namespace torq
