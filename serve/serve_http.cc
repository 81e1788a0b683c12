#include "serve/serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/printable.h"
#include "common/random_token.h"
#include "common/unique_fd.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "login/secret.h"
#include "panel/panel.h"
#include "serve/connection_guard.h"
#include "serve/request_rules.h"
#include "serve/token.h"

namespace torq {
namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using torq::UniqueFd;
namespace login = torq::login;

// A login form is a name and a password: anything longer is not one.
constexpr size_t kMaxLoginBodyBytes = 4096;
constexpr int kHostTooManyLogins = 1007;
const char kStrictTransportSecurity[] = "max-age=31536000";

const char kJsonType[] = "application/json";
const char kHtmlType[] = "text/html; charset=utf-8";
const char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char kOpenAddressPage[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Background tasks</title>"
    "<h1>Background tasks</h1><p>To see your tasks, open the address that "
    "<code>torq-webapi serve</code> printed when it started. It carries the access key of that server.</p>";
const char kWrongKeyPage[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Background tasks</title>"
    "<h1>Background tasks</h1><p>This address does not carry the access key of the running server. "
    "Open the address that <code>torq-webapi serve</code> printed when it started.</p>";

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply() = default;
  Reply(int status_, std::string body_, const char* type_, Headers headers_)
      : status(status_), body(std::move(body_)), type(type_), headers(std::move(headers_)) {}

  int status = 200;
  std::string body;
  const char* type = kJsonType;
  Headers headers;
  // A large reply of a request process: the body is this file's first
  // body_file_size bytes, sent from it as the client takes them.
  UniqueFd body_file;
  uint64_t body_file_size = 0;
};

Reply ApiReply(ChildReply child_reply) {
  Reply reply{200, std::string(), kJsonType, {}};
  reply.body_file_size = child_reply.size();
  reply.body_file = child_reply.TakeFile();
  if (!reply.body_file.valid()) reply.body = child_reply.text();
  return reply;
}

Reply JsonReply(int status, const Json::Value& reply) { return Reply{status, WriteReply(reply), kJsonType, {}}; }

Reply Refusal(int status, int code) { return JsonReply(status, ErrorReply(code)); }

// The panel, marked for a server of logins: it shows its login form
// whenever there is no session.
const std::string& LoginPanelPage() {
  static const std::string page = [] {
    std::string text(PanelPage());
    const size_t body = text.find("<body>");
    if (body != std::string::npos) text.replace(body, 6, "<body data-login>");
    return text;
  }();
  return page;
}

Reply PageReply(int status, std::string page) {
  return Reply{status, std::move(page), kHtmlType,
               {{"Content-Security-Policy", kPageSecurityPolicy}, {"X-Frame-Options", "DENY"}}};
}

std::string SessionCookie(const std::string& value, bool expired, bool secure) {
  return std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/" +
         (secure ? "; Secure" : "") + (expired ? "; Max-Age=0" : "");
}

Reply Busy() {
  Reply busy = Refusal(503, kHostModuleFailed);
  busy.headers = {{"Retry-After", "1"}};
  return busy;
}

// Overwrites the text before it is given back; its size stays.
void Wipe(std::string* text) {
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
}

// Bytes that could forge a line of the log are shown as escapes.
std::string Loggable(const std::string& text) { return torq::PrintableText(text.substr(0, 200)); }

std::string PeerAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  }
  return text;
}

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value == nullptr ? "" : value;
}

bool HasHeader(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

// Every Cookie header: a client may send more than one.
std::vector<std::string> SessionCookies(MHD_Connection* connection) {
  std::vector<std::string> values;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        if (strcasecmp(key, "Cookie") == 0 && value != nullptr) {
          auto* found = static_cast<std::vector<std::string>*>(cls);
          for (std::string& v : SessionCookieValues(value)) found->push_back(std::move(v));
        }
        return MHD_YES;
      },
      &values);
  return values;
}

// Same-origin only: a page of another port of this machine counts as the
// same site to the browser, and would otherwise learn the CSRF token.
bool IsSameOriginFetch(MHD_Connection* connection) {
  return !HasHeader(connection, "Sec-Fetch-Site") || Header(connection, "Sec-Fetch-Site") == "same-origin" ||
         Header(connection, "Sec-Fetch-Site") == "none";
}

ConnectionGuard::Connection* GuardOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionGuard::Connection*>(info->socket_context);
}

// One request's state across the library's calls of the handler.
struct RequestState {
  enum class Phase { kReceiving, kRunning, kAnswered };
  // A login's body holds a password: it is kept in one buffer, never
  // grown (which would leave copies behind), and wiped at the end.
  ~RequestState() {
    if (holds_password) Wipe(&body);
  }
  bool holds_password = false;
  std::string method;
  std::string path;
  Clock::time_point start = Clock::now();
  Phase phase = Phase::kReceiving;
  std::string body;
  Reply reply;  // set by a worker while kRunning
  int status = 0;
};

}  // namespace

class WebServer::Impl {
 public:
  Impl(WebSettings settings, RequestRunner* runner, login::LoginGate* gate)
      : settings_(std::move(settings)),
        runner_(runner),
        gate_(gate),
        sessions_(clock_, settings_.sessions),
        guard_(settings_.max_connections, settings_.max_connections_per_peer, settings_.request_deadline),
        api_pool_(settings_.api_workers, SIZE_MAX),
        login_pool_(gate == nullptr ? 0 : settings_.login_workers, settings_.max_login_queue) {}

  ~Impl() { StopDaemon(); }

  torq::Status Bind(int* port);
  torq::Status Serve();
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_asked_ = true;
    }
    stop_asked_changed_.notify_all();
  }

 private:
  // A request whose answer takes long: its connection is suspended, and a
  // worker of a pool runs it while the library serves the others.
  struct Job {
    MHD_Connection* connection;
    RequestState* state;
    std::function<Reply()> run;
    Clock::time_point queued;
  };
  struct Pool {
    Pool(int thread_count, size_t queue_limit) : threads(thread_count), max_queued(queue_limit) {}
    const int threads;
    const size_t max_queued;
    std::deque<Job> jobs;
    std::condition_variable changed;  // a job queued, or the workers are to stop
    std::vector<std::thread> workers;
  };

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload_data, size_t* upload_size, void** request_cls);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_cls, MHD_RequestTerminationCode);
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code);

  MHD_Result Handle(MHD_Connection* connection, RequestState* state, const char* upload_data, size_t* upload_size);
  std::optional<Reply> Screen(MHD_Connection* connection, const RequestState& state);
  Reply ServeGet(MHD_Connection* connection, const RequestState& state);
  Reply ServePanel(MHD_Connection* connection);
  Reply ServeSession(MHD_Connection* connection);
  std::optional<Reply> ServePost(MHD_Connection* connection, RequestState* state);
  std::optional<std::pair<std::string, login::SessionInfo>> FindSession(MHD_Connection* connection);
  std::optional<std::pair<std::string, std::string>> AuthorisedSession(MHD_Connection* connection);
  std::optional<std::string> AuthorisedUser(MHD_Connection* connection);
  bool ReadForm(MHD_Connection* connection, const std::string& body, FormFields* fields);
  std::optional<Reply> ServeLogin(MHD_Connection* connection, RequestState* state);
  Reply Logout(MHD_Connection* connection);
  Reply StartSession(const std::string& user);
  MHD_Result Answer(MHD_Connection* connection, RequestState* state, Reply reply);
  bool tls() const { return !settings_.tls_key_pem.empty(); }
  bool Enqueue(Pool* pool, Job job);
  void Work(Pool* pool);
  void StopDaemon();

  const WebSettings settings_;
  RequestRunner* const runner_;
  login::LoginGate* const gate_;
  login::SteadyClock clock_;
  login::SessionTable sessions_;
  ConnectionGuard guard_;
  std::optional<OwnOrigins> origins_;
  UniqueFd listen_fd_;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex mutex_;
  std::condition_variable stop_asked_changed_;
  bool stop_asked_ = false;
  bool stopping_ = false;  // no job is taken any more
  // Apart, so that a flood of logins, each held for the refusal delay,
  // never keeps the sessions' requests waiting.
  Pool api_pool_;
  Pool login_pool_;
};

torq::Status WebServer::Impl::Bind(int* port) {
  const ListenAddress& listen = settings_.listen;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (listen.is_ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(listen.port));
    inet_pton(AF_INET6, listen.host.c_str(), &v6->sin6_addr);
    size = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(listen.port));
    inet_pton(AF_INET, listen.host.c_str(), &v4->sin_addr);
    size = sizeof(*v4);
  }
  const std::string where = listen.host + " port " + std::to_string(listen.port);
  UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), settings_.listen_backlog) != 0) {
    return torq::Status::IOError("cannot listen on " + where + ": " + std::strerror(errno));
  }
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return torq::Status::IOError("cannot read the port of " + where + ": " + std::strerror(errno));
  }
  *port = ntohs(listen.is_ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  origins_.emplace(listen, *port, settings_.server_names);
  listen_fd_ = std::move(fd);
  return torq::Status::OK();
}

torq::Status WebServer::Impl::Serve() {
  if (!listen_fd_.valid()) return torq::Status::InvalidArgument("the server is not bound");
  for (Pool* pool : {&api_pool_, &login_pool_}) {
    for (int i = 0; i < pool->threads; ++i) pool->workers.emplace_back([this, pool] { Work(pool); });
  }
  if (tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    Stop();
    StopDaemon();
    return torq::Status::IOError("this libmicrohttpd has no TLS");
  }
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         (settings_.listen.is_ipv6 ? MHD_USE_IPv6 : 0) | (tls() ? MHD_USE_TLS : 0);
  // The library reads the key and certificate at start, from this memory.
  MHD_OptionItem tls_options[] = {
      {tls() ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(settings_.tls_key_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.tls_cert_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  // The library keeps its own limits a little above the ones answered with
  // 503 here, as the last line.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, this,
      MHD_OPTION_LISTEN_SOCKET, listen_fd_.get(),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings_.poll_threads),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings_.connection_memory_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings_.idle_timeout.count()),
      MHD_OPTION_CONNECTION_LIMIT, settings_.max_connections + 64,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings_.max_connections_per_peer + 16,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, this,
      MHD_OPTION_EXTERNAL_LOGGER, +[](void*, const char*, va_list) {}, nullptr,
      MHD_OPTION_ARRAY, tls_options,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    Stop();
    StopDaemon();
    return torq::Status::IOError("the HTTP server did not start");
  }
  listen_fd_.Release();  // the daemon closes it
  std::unique_lock<std::mutex> lock(mutex_);
  stop_asked_changed_.wait(lock, [this] { return stop_asked_; });
  lock.unlock();
  StopDaemon();
  return torq::Status::OK();
}

// The requests that wait for a child are answered first (their children
// ended), since the library must not stop with a connection suspended.
void WebServer::Impl::StopDaemon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  runner_->EndAll();
  for (Pool* pool : {&api_pool_, &login_pool_}) {
    pool->changed.notify_all();
    for (std::thread& worker : pool->workers) worker.join();
    pool->workers.clear();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void WebServer::Impl::OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                                   MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    *socket_context = self->guard_.Opened(fd == nullptr ? -1 : fd->connect_fd,
                                          PeerAddress(peer == nullptr ? nullptr : peer->client_addr));
  } else if (*socket_context != nullptr) {
    self->guard_.Closed(static_cast<ConnectionGuard::Connection*>(*socket_context));
    *socket_context = nullptr;
  }
}

MHD_Result WebServer::Impl::OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                      const char*, const char* upload_data, size_t* upload_size,
                                      void** request_cls) {
  auto* self = static_cast<Impl*>(cls);
  if (*request_cls == nullptr) {
    auto* state = new RequestState;
    state->method = method;
    state->path = url;
    if (state->path == "/login") {
      state->holds_password = true;
      state->body.reserve(kMaxLoginBodyBytes);
    }
    *request_cls = state;
    std::optional<Reply> refused = self->Screen(connection, *state);
    if (refused.has_value()) return self->Answer(connection, state, std::move(*refused));
    if (state->method == MHD_HTTP_METHOD_GET) return self->Answer(connection, state, self->ServeGet(connection, *state));
    return MHD_YES;
  }
  return self->Handle(connection, static_cast<RequestState*>(*request_cls), upload_data, upload_size);
}

void WebServer::Impl::OnCompleted(void* cls, MHD_Connection* connection, void** request_cls,
                                  MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  std::unique_ptr<RequestState> state(static_cast<RequestState*>(*request_cls));
  *request_cls = nullptr;
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr) self->guard_.ReplySent(guarded);
  if (state == nullptr || (!self->settings_.access_log && state->status < 400 && state->status != 0)) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->start).count();
  const std::string peer = guarded != nullptr ? ConnectionGuard::Peer(guarded) : "-";
  std::fprintf(stderr, "torq-webapi: %s %s %s %d %lldms\n", peer.c_str(), Loggable(state->method).c_str(),
               Loggable(state->path).c_str(), state->status, static_cast<long long>(ms));
}

MHD_Result WebServer::Impl::Handle(MHD_Connection* connection, RequestState* state, const char* upload_data,
                                   size_t* upload_size) {
  if (state->phase == RequestState::Phase::kRunning) return Answer(connection, state, std::move(state->reply));
  if (state->phase == RequestState::Phase::kAnswered) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    const size_t limit = state->holds_password ? kMaxLoginBodyBytes : settings_.max_payload_bytes;
    if (state->body.size() + *upload_size > limit) {
      *upload_size = 0;
      return Answer(connection, state, Refusal(413, kHostMalformedRequest));
    }
    state->body.append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr) guard_.RequestReceived(guarded);
  std::optional<Reply> reply = ServePost(connection, state);
  if (!reply.has_value()) return MHD_YES;  // a worker answers it
  return Answer(connection, state, std::move(*reply));
}

// The checks that every request meets before it is served.
std::optional<Reply> WebServer::Impl::Screen(MHD_Connection* connection, const RequestState& state) {
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr && ConnectionGuard::OverLimit(guarded)) {
    Reply busy = Refusal(503, kHostModuleFailed);
    busy.headers = {{"Retry-After", "1"}, {MHD_HTTP_HEADER_CONNECTION, "close"}};
    return busy;
  }
  if (settings_.listen.IsLoopback() && guarded != nullptr && !IsLoopbackPeer(ConnectionGuard::Peer(guarded))) {
    return Refusal(403, kHostNotPermitted);
  }
  if (!origins_->IsOwnHost(Header(connection, MHD_HTTP_HEADER_HOST)) ||
      (HasHeader(connection, MHD_HTTP_HEADER_ORIGIN) &&
       !origins_->IsOwnOrigin(Header(connection, MHD_HTTP_HEADER_ORIGIN)))) {
    return Refusal(403, kHostNotAuthenticated);
  }
  const bool get = state.method == MHD_HTTP_METHOD_GET;
  const bool post = state.method == MHD_HTTP_METHOD_POST;
  const bool get_path = state.path == "/" || state.path == "/session";
  const bool post_path =
      state.path == "/webapi" || state.path == "/logout" || (gate_ != nullptr && state.path == "/login");
  if (!get_path && !post_path) return Refusal(404, kHostMalformedRequest);
  if ((get_path && !get) || (post_path && !post)) return Refusal(405, kHostMalformedRequest);
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr && std::strtoull(length, nullptr, 10) > settings_.max_payload_bytes) {
    return Refusal(413, kHostMalformedRequest);
  }
  return std::nullopt;
}

Reply WebServer::Impl::ServeGet(MHD_Connection* connection, const RequestState& state) {
  return state.path == "/session" ? ServeSession(connection) : ServePanel(connection);
}

std::optional<std::pair<std::string, login::SessionInfo>> WebServer::Impl::FindSession(
    MHD_Connection* connection) {
  for (const std::string& cookie : SessionCookies(connection)) {
    std::optional<login::SessionInfo> session = sessions_.Find(cookie);
    if (session.has_value()) return std::make_pair(cookie, *session);
  }
  return std::nullopt;
}

// The cookie and user of the session that the request's cookie names,
// when the request carries that session's CSRF token and comes from a
// same-origin page.
std::optional<std::pair<std::string, std::string>> WebServer::Impl::AuthorisedSession(MHD_Connection* connection) {
  if (!IsSameOriginFetch(connection)) return std::nullopt;
  const std::string csrf_token = Header(connection, "X-CSRF-Token");
  for (const std::string& cookie : SessionCookies(connection)) {
    std::optional<std::string> user = sessions_.Authorize(cookie, csrf_token);
    if (user.has_value()) return std::make_pair(cookie, *user);
  }
  return std::nullopt;
}

Reply WebServer::Impl::StartSession(const std::string& user) {
  login::SessionCredentials credentials;
  const torq::Status s = sessions_.Create(user, &credentials);
  if (s.code() == torq::Status::Code::kBusy) return Busy();
  if (!s.ok()) return Refusal(500, kHostModuleFailed);
  Json::Value data(Json::objectValue);
  data["user"] = user;
  data["csrf_token"] = credentials.csrf_token;
  Reply started = JsonReply(200, SuccessReply(data));
  started.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie(credentials.cookie, false, tls())}};
  return started;
}

// The address printed at start carries the token once: it starts a
// session, whose cookie scripts cannot read, and the address bar loses it.
Reply WebServer::Impl::ServePanel(MHD_Connection* connection) {
  // The panel itself asks for a login when there is no session.
  if (gate_ != nullptr) return PageReply(200, LoginPanelPage());
  const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
  if (token != nullptr) {
    if (!torq::ConstantTimeEquals(settings_.token, token)) return PageReply(401, kWrongKeyPage);
    Reply started = StartSession(settings_.user);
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

Reply WebServer::Impl::ServeSession(MHD_Connection* connection) {
  const auto session = FindSession(connection);
  if (!session.has_value() || !IsSameOriginFetch(connection)) return Refusal(401, kHostNotAuthenticated);
  Json::Value data(Json::objectValue);
  data["user"] = session->second.user;
  data["csrf_token"] = session->second.csrf_token;
  return JsonReply(200, SuccessReply(data));
}

// A Bearer token alone, or a session cookie with the session's CSRF token
// from a same-origin page. A Bearer header that is wrong is never helped
// out by a cookie.
std::optional<std::string> WebServer::Impl::AuthorisedUser(MHD_Connection* connection) {
  if (HasHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION)) {
    const std::string bearer = BearerToken(Header(connection, MHD_HTTP_HEADER_AUTHORIZATION));
    if (torq::ConstantTimeEquals(settings_.token, bearer)) return settings_.user;
    return std::nullopt;
  }
  const auto session = AuthorisedSession(connection);
  if (!session.has_value()) return std::nullopt;
  return session->second;
}

bool WebServer::Impl::ReadForm(MHD_Connection* connection, const std::string& body, FormFields* fields) {
  const std::string type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (strncasecmp(type.c_str(), MHD_HTTP_POST_ENCODING_FORM_URLENCODED,
                  std::strlen(MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) == 0) {
    // The body alone: the query string of an API request is never read.
    return DecodeUrlEncodedForm(body, fields);
  }
  if (strncasecmp(type.c_str(), MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA,
                  std::strlen(MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA)) != 0) {
    return false;
  }
  // A field's value may come in pieces; a new piece at offset 0 is a new field.
  const auto add_piece = [](void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                            const char* data, uint64_t offset, size_t size) -> MHD_Result {
    auto* found = static_cast<FormFields*>(cls);
    if (offset == 0 || found->empty() || found->back().first != key) found->emplace_back(key, "");
    found->back().second.append(data, size);
    return MHD_YES;
  };
  MHD_PostProcessor* parser = MHD_create_post_processor(connection, 4096, add_piece, fields);
  if (parser == nullptr) return false;
  const bool parsed = MHD_post_process(parser, body.data(), body.size()) == MHD_YES;
  return MHD_destroy_post_processor(parser) == MHD_YES && parsed;
}

// Nothing when the request went to a worker, which answers it.
std::optional<Reply> WebServer::Impl::ServePost(MHD_Connection* connection, RequestState* state) {
  if (state->path == "/logout") return Logout(connection);
  if (state->path == "/login") return ServeLogin(connection, state);
  const std::optional<std::string> user = AuthorisedUser(connection);
  if (!user.has_value()) return Refusal(401, kHostNotAuthenticated);
  FormFields fields;
  ChildRequest request;
  if (!ReadForm(connection, state->body, &fields) || !ReadApiForm(fields, &request).ok()) {
    return Refusal(400, kHostMalformedRequest);
  }
  request.user = *user;
  auto run = [this, request]() {
    ChildReply reply;
    if (!runner_->Run(request, &reply).ok()) return Busy();
    return ApiReply(std::move(reply));
  };
  if (Enqueue(&api_pool_, Job{connection, state, std::move(run), Clock::now()})) return std::nullopt;
  return Busy();
}

// Ends only the session whose cookie and CSRF token the request carries.
Reply WebServer::Impl::Logout(MHD_Connection* connection) {
  const auto session = AuthorisedSession(connection);
  if (!session.has_value()) return Refusal(401, kHostNotAuthenticated);
  sessions_.End(session->first);
  Reply done = JsonReply(200, SuccessReply(Json::Value()));
  done.headers = {{MHD_HTTP_HEADER_SET_COOKIE, SessionCookie("", true, tls())}};
  return done;
}

// "username" and "password", each once. The gate's answer may take the
// refusal delay: a login worker waits for it, not the library's thread.
std::optional<Reply> WebServer::Impl::ServeLogin(MHD_Connection* connection, RequestState* state) {
  FormFields fields;
  const bool read = IsSameOriginFetch(connection) && ReadForm(connection, state->body, &fields);
  std::optional<std::string> user;
  std::shared_ptr<login::Secret> password;
  bool repeated = false;
  for (auto& [name, value] : fields) {
    if (name == "username") {
      repeated |= user.has_value();
      user = value;
    } else if (name == "password") {
      repeated |= password != nullptr;
      password = std::make_shared<login::Secret>(value);
    }
    Wipe(&value);
  }
  if (!read || repeated || !user.has_value() || password == nullptr) return Refusal(400, kHostMalformedRequest);
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  const std::string peer = guarded != nullptr ? ConnectionGuard::Peer(guarded) : "";
  auto run = [this, name = *user, password, peer]() {
    switch (gate_->Attempt(name, *password, peer)) {
      case login::LoginOutcome::kAccepted:
        return StartSession(name);
      case login::LoginOutcome::kThrottled:
        return Refusal(429, kHostTooManyLogins);
      case login::LoginOutcome::kRefused:
        break;
    }
    return Refusal(401, kHostNotAuthenticated);
  };
  if (Enqueue(&login_pool_, Job{connection, state, std::move(run), Clock::now()})) return std::nullopt;
  return Busy();
}

MHD_Result WebServer::Impl::Answer(MHD_Connection* connection, RequestState* state, Reply reply) {
  state->phase = RequestState::Phase::kAnswered;
  state->status = reply.status;
  MHD_Response* response = nullptr;
  if (reply.body_file.valid()) {
    // The response owns the file once it exists, and closes it with itself.
    response = MHD_create_response_from_fd64(reply.body_file_size, reply.body_file.get());
    if (response != nullptr) reply.body_file.Release();
  } else {
    response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (tls()) MHD_add_response_header(response, "Strict-Transport-Security", kStrictTransportSecurity);
  for (const auto& header : reply.headers) MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// Suspended until the worker has the reply: the library serves other
// connections meanwhile.
bool WebServer::Impl::Enqueue(Pool* pool, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || pool->jobs.size() >= pool->max_queued) return false;
    job.state->phase = RequestState::Phase::kRunning;
    MHD_suspend_connection(job.connection);
    pool->jobs.push_back(std::move(job));
  }
  pool->changed.notify_one();
  return true;
}

// Runs the pool's queued jobs; a job that waited for a worker past the
// runner's patience, or that is left when the server stops, is answered
// busy.
void WebServer::Impl::Work(Pool* pool) {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    pool->changed.wait(lock, [this, pool] { return stopping_ || !pool->jobs.empty(); });
    if (pool->jobs.empty()) return;
    Job job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    const bool give_up = stopping_ || Clock::now() - job.queued > settings_.queue_wait;
    lock.unlock();
    job.state->reply = give_up ? Busy() : job.run();
    MHD_resume_connection(job.connection);
  }
}

login::SessionOptions WebSettings::TokenSessionOptions() {
  login::SessionOptions options;
  options.idle_timeout = std::chrono::hours(12);
  options.lifetime = std::chrono::hours(24 * 365);
  options.max_sessions = 64;
  return options;
}

WebServer::WebServer(WebSettings settings, RequestRunner* runner, login::LoginGate* login)
    : impl_(new Impl(std::move(settings), runner, login)) {}
WebServer::~WebServer() = default;
torq::Status WebServer::Bind(int* port) { return impl_->Bind(port); }
torq::Status WebServer::Serve() { return impl_->Serve(); }
void WebServer::Stop() { impl_->Stop(); }

}  // namespace host
}  // namespace torq
