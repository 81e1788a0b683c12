/*
 * Answers HTTP requests from libmicrohttpd's callbacks, leaving slow work to two pools of workers
 * so that the library's threads do not wait for it. OnRequest makes a RequestState and has Screen
 * judge the headers; a GET is answered at once, while a POST gathers its body in Handle and then
 * goes to ServePost. A request given to a worker returns through Handle when its reply is there,
 * and OnCompleted frees the state and logs. A socket must be bound or adopted before Serve, which
 * blocks until Stop and then shuts down in a fixed order.
 */
#include "serve/serve_http.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log_line.h"
#include "common/printable.h"
#include "common/unique_fd.h"
#include "host/host_errors.h"
#include "serve/connection_guard.h"
#include "serve/http_reply.h"
#include "serve/http_request.h"
#include "serve/listener.h"
#include "serve/login_request.h"
#include "serve/pages.h"
#include "serve/peer_identity.h"
#include "serve/request_pool.h"
#include "serve/request_rules.h"
#include "serve/session_access.h"
#include "serve/systemd_socket.h"

namespace torq {
namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using torq::UniqueFd;
namespace login = torq::login;

// TLS 1.2 and 1.3 only, with forward secrecy and AEAD ciphers only: the
// "intermediate" configuration of Mozilla's server guide, in GnuTLS terms
// (ECDHE key exchange; AES-GCM and ChaCha20-Poly1305).
const char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SAFE_RENEGOTIATION";

// Bytes that could forge a line of the log are shown as escapes.
std::string Loggable(const std::string& text) { return torq::PrintableText(text.substr(0, 200)); }

// A request the server failed is an error; one it refused (or that ended
// unanswered) a warning; the rest, logged with --access-log, are news.
torq::LogPriority AccessLogPriority(int status) {
  if (status >= 500) return torq::LogPriority::kError;
  if (status >= 400 || status == 0) return torq::LogPriority::kWarning;
  return torq::LogPriority::kInfo;
}

// Fetches what OnConnection stored for the connection. It may be null, so callers test it before
// they use the guard.
ConnectionGuard::Connection* GuardOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionGuard::Connection*>(info->socket_context);
}

}  // namespace

class WebServer::Impl {
 public:
  // Without a gate the login pool is given 0 workers, which is enough because Screen then answers
  // /login with 404. The API queue is given SIZE_MAX as its length, so there the wait is what
  // bounds it.
  Impl(WebSettings settings, RequestRunner* runner, login::LoginGate* gate)
      : settings_(std::move(settings)),
        runner_(runner),
        gate_(gate),
        access_(settings_.sessions, settings_.token, settings_.user, tls(), gate != nullptr),
        guard_(settings_.max_connections, settings_.max_connections_per_peer, settings_.request_deadline),
        api_pool_(settings_.api_workers, SIZE_MAX, settings_.queue_wait),
        login_pool_(gate == nullptr ? 0 : settings_.login_workers, settings_.max_login_queue, settings_.queue_wait),
        feed_(runner->launcher(), settings_.feed) {}

  // After a finished Serve this runs StopDaemon a second time. daemon_ is null by then, and
  // closing and joining the pools again must do no harm.
  ~Impl() { StopDaemon(); }

  torq::Status Bind(int* port);
  torq::Status Adopt(UniqueFd listening, int* port);
  torq::Status Serve(const std::function<void()>& started);
  // The flag is set under the mutex so that Serve cannot miss it between its test and its sleep.
  // It is not cleared again: a Stop that comes before Serve makes Serve return soon after its
  // start.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_asked_ = true;
    }
    stop_asked_changed_.notify_all();
  }

 private:
  // Serves `listening` once Serve starts; `port` is its port.
  void Listen(UniqueFd listening, int port);
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload_data, size_t* upload_size, void** request_cls);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_cls, MHD_RequestTerminationCode);
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code);

  MHD_Result Handle(MHD_Connection* connection, RequestState* state, const char* upload_data, size_t* upload_size);
  std::optional<Reply> Screen(MHD_Connection* connection, const RequestState& state);
  Reply ServeGet(MHD_Connection* connection, const RequestState& state);
  MHD_Result ServeEvents(MHD_Connection* connection, RequestState* state);
  std::optional<Reply> ServePost(MHD_Connection* connection, RequestState* state);
  std::optional<Reply> ServeApi(MHD_Connection* connection, RequestState* state);
  std::optional<Reply> ServeLogin(MHD_Connection* connection, RequestState* state);
  MHD_Result Answer(MHD_Connection* connection, RequestState* state, Reply reply);
  bool tls() const { return !settings_.tls_key_pem.empty(); }
  void StopDaemon();

  // Must stay the first member: the initialisers of those below read it, some through tls(), and
  // members are initialised in the order of declaration.
  const WebSettings settings_;
  RequestRunner* const runner_;
  login::LoginGate* const gate_;
  SessionAccess access_;
  ConnectionGuard guard_;
  // Empty until Listen fills it. Screen uses it untested, which holds because Serve starts no
  // daemon without a listening socket.
  std::optional<OwnOrigins> origins_;
  UniqueFd listen_fd_;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex mutex_;
  std::condition_variable stop_asked_changed_;
  bool stop_asked_ = false;
  // Apart, so that a flood of logins, each held for the refusal delay,
  // never keeps the sessions' requests waiting.
  RequestPool api_pool_;
  RequestPool login_pool_;
  ChangeFeed feed_;
};

torq::Status WebServer::Impl::Bind(int* port) {
  UniqueFd fd;
  const torq::Status s = BindListener(settings_.listen, settings_.listen_backlog, &fd, port);
  if (s.ok()) Listen(std::move(fd), *port);
  return s;
}

torq::Status WebServer::Impl::Adopt(UniqueFd listening, int* port) {
  // The port it listens on: the one asked for, or the one port 0 got.
  ListenAddress bound;
  const torq::Status s = ListenAddressOf(listening.get(), &bound);
  // The socket was taken by value, so on this path it is closed on return and the server stays
  // unbound.
  if (!s.ok()) return s;
  *port = bound.port;
  Listen(std::move(listening), *port);
  return torq::Status::OK();
}

// The origins depend on the port, and a request for port 0 learns its number only once the socket
// is bound, so they are made here and not in the constructor.
void WebServer::Impl::Listen(UniqueFd listening, int port) {
  origins_.emplace(settings_.listen, port, settings_.server_names, tls());
  listen_fd_ = std::move(listening);
}

torq::Status WebServer::Impl::Serve(const std::function<void()>& started) {
  if (!listen_fd_.valid()) return torq::Status::InvalidArgument("the server is not bound");
  // The workers start ahead of the daemon, since a request can arrive before MHD_start_daemon has
  // even returned. The failure paths below therefore have to call StopDaemon to join them.
  api_pool_.Start();
  login_pool_.Start();
  if (tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    Stop();
    StopDaemon();
    return torq::Status::IOError("this libmicrohttpd has no TLS");
  }
  // Suspending must be allowed, as event streams are woken with MHD_resume_connection. In the
  // option array below, a server without TLS has MHD_OPTION_END as its first entry, so the library
  // stops there and does not see the certificate or the priorities.
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         (settings_.listen.is_ipv6 ? MHD_USE_IPv6 : 0) | (tls() ? MHD_USE_TLS : 0);
  // The library reads the key and certificate at start, from this memory.
  MHD_OptionItem tls_options[] = {
      {tls() ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(settings_.tls_key_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.tls_cert_pem.c_str())},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
      {MHD_OPTION_END, 0, nullptr}};
  // The library keeps its own total a little above the one answered with
  // 503 here, as the last line. It has no limit per address: on loopback
  // every local user shares one, and the guard counts per person instead.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, this,
      MHD_OPTION_LISTEN_SOCKET, listen_fd_.get(),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings_.poll_threads),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings_.connection_memory_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings_.idle_timeout.count()),
      MHD_OPTION_CONNECTION_LIMIT, settings_.max_connections + 64,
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
  if (started) started();
  // This thread only waits; requests are served on the library's threads and the workers. The lock
  // is dropped before the shutdown so that another call of Stop need not wait until it is over.
  std::unique_lock<std::mutex> lock(mutex_);
  stop_asked_changed_.wait(lock, [this] { return stop_asked_; });
  lock.unlock();
  StopDaemon();
  return torq::Status::OK();
}

// The requests that wait for a child are answered first (their children
// ended), and the event streams end, since the library must not stop with
// a connection suspended.
void WebServer::Impl::StopDaemon() {
  // The order matters. The pools are closed before the runner ends its children, and joined only
  // after that: a worker blocked in Run would otherwise hold up Join until its child replied or
  // ran out of time. The daemon goes last because the final answers still need its connections.
  feed_.EndAll();
  api_pool_.Close();
  login_pool_.Close();
  runner_->EndAll();
  api_pool_.Join();
  login_pool_.Join();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void WebServer::Impl::OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                                   MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // With no descriptor from the library, -1 goes to both the guard and PeerPerson.
    const int socket = fd == nullptr ? -1 : fd->connect_fd;
    *socket_context = self->guard_.Opened(socket, PeerAddress(peer == nullptr ? nullptr : peer->client_addr),
                                          PeerPerson(socket));
  } else if (*socket_context != nullptr) {
    // Pairs with the Opened call above; the pointer is then cleared so that nothing finds the
    // closed entry through the connection.
    self->guard_.Closed(static_cast<ConnectionGuard::Connection*>(*socket_context));
    *socket_context = nullptr;
  }
}

// The library calls this several times for one request: first with the headers alone and a null
// *request_cls, then for each piece of the body, and once more with *upload_size at 0 when the
// body has ended. The state made in the first call is what links them.
MHD_Result WebServer::Impl::OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                      const char*, const char* upload_data, size_t* upload_size,
                                      void** request_cls) {
  auto* self = static_cast<Impl*>(cls);
  if (*request_cls == nullptr) {
    // Owned through *request_cls from here on, and deleted in OnCompleted, whether or not the
    // request was answered.
    auto* state = new RequestState;
    state->method = method;
    state->path = url;
    // Reserving the whole limit at once means that appending in Handle does not move the buffer,
    // which would leave pieces of the password behind in freed memory.
    if (state->path == "/login") {
      state->holds_password = true;
      state->body.reserve(kMaxLoginBodyBytes);
    }
    *request_cls = state;
    // Refusing here spares reading a body that would not be used. A POST that passes returns
    // MHD_YES without a reply, which asks the library for the body.
    std::optional<Reply> refused = self->Screen(connection, *state);
    if (refused.has_value()) return self->Answer(connection, state, std::move(*refused));
    if (state->method == MHD_HTTP_METHOD_GET && state->path == "/events") return self->ServeEvents(connection, state);
    if (state->method == MHD_HTTP_METHOD_GET) return self->Answer(connection, state, self->ServeGet(connection, *state));
    return MHD_YES;
  }
  return self->Handle(connection, static_cast<RequestState*>(*request_cls), upload_data, upload_size);
}

void WebServer::Impl::OnCompleted(void* cls, MHD_Connection* connection, void** request_cls,
                                  MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  // Takes the state back, so it is freed on each way out, the early return included.
  std::unique_ptr<RequestState> state(static_cast<RequestState*>(*request_cls));
  *request_cls = nullptr;
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr) self->guard_.ReplySent(guarded);
  // With access_log off, a 200 or 302 leaves no line, while a 404, a 503 or a status of 0 does.
  if (state == nullptr || (!self->settings_.access_log && state->status < 400 && state->status != 0)) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->start).count();
  const std::string peer = guarded != nullptr ? ConnectionGuard::Peer(guarded) : "-";
  torq::LogLine(AccessLogPriority(state->status), "torq-webapi: " + peer + " " + Loggable(state->method) + " " +
                                                    Loggable(state->path) + " " + std::to_string(state->status) +
                                                    " " + std::to_string(ms) + "ms");
}

MHD_Result WebServer::Impl::Handle(MHD_Connection* connection, RequestState* state, const char* upload_data,
                                   size_t* upload_size) {
  // A request handed to a worker comes back here once its connection is resumed, with the worker's
  // answer in state->reply.
  if (state->phase == RequestState::Phase::kRunning) return Answer(connection, state, std::move(state->reply));
  // Whatever still arrives after the answer is dropped. Setting *upload_size to 0 tells the
  // library that the bytes were consumed.
  if (state->phase == RequestState::Phase::kAnswered) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    // A body past its limit is read to its end unkept, within the request
    // deadline, and answered then: the library sends no reply queued while
    // a body still comes.
    const size_t limit = state->holds_password ? kMaxLoginBodyBytes : settings_.max_payload_bytes;
    // With a limit of 65536 and 60000 bytes kept, a piece of 8000 makes 68000 and sets too_large.
    // The flag stays set, so a later, smaller piece that would fit is not appended after the gap.
    state->too_large |= state->body.size() + *upload_size > limit;
    if (!state->too_large) state->body.append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  // Reached only with *upload_size at 0, when the body is complete. The guard is told that the
  // request has come in before any work on it begins.
  if (state->too_large) return Answer(connection, state, Refusal(413, kHostMalformedRequest));
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr) guard_.RequestReceived(guarded);
  std::optional<Reply> reply = ServePost(connection, state);
  if (!reply.has_value()) return MHD_YES;  // a worker answers it
  return Answer(connection, state, std::move(*reply));
}

// The checks that every request meets before it is served.
std::optional<Reply> WebServer::Impl::Screen(MHD_Connection* connection, const RequestState& state) {
  // The cheapest and broadest grounds come first: the connection's limit, then the peer, the
  // names, the path, the method and the announced size. The first that fails decides the status.
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  if (guarded != nullptr && ConnectionGuard::OverLimit(guarded)) {
    Reply busy = Busy();
    // Asks for the connection to be closed after this reply, so that one over the limit is not
    // kept open for further requests.
    busy.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    return busy;
  }
  // This goes by the configured address, not the socket's own, so an adopted socket relies on the
  // settings naming its address.
  if (settings_.listen.IsLoopback() && guarded != nullptr && !IsLoopbackPeer(ConnectionGuard::Peer(guarded))) {
    return Refusal(403, kHostNotPermitted);
  }
  // Host is tested on each request that gets this far, Origin only when the header was sent, since
  // clients other than browsers commonly leave it out.
  if (!origins_->IsOwnHost(Header(connection, MHD_HTTP_HEADER_HOST)) ||
      (HasHeader(connection, MHD_HTTP_HEADER_ORIGIN) &&
       !origins_->IsOwnOrigin(Header(connection, MHD_HTTP_HEADER_ORIGIN)))) {
    return Refusal(403, kHostNotAuthenticated);
  }
  const bool get = state.method == MHD_HTTP_METHOD_GET;
  const bool post = state.method == MHD_HTTP_METHOD_POST;
  const bool session_path = state.path == "/session";  // GET and POST
  const bool get_path =
      state.path == "/" || state.path == "/events" || state.path == "/device" || IsPanelAssetPath(state.path);
  const bool post_path =
      state.path == "/webapi" || state.path == "/logout" || (gate_ != nullptr && state.path == "/login");
  // An unknown path gives 404 and a known one with the wrong method 405: GET /webapi or DELETE
  // /session is 405, but POST /login without a gate is 404.
  if (!get_path && !post_path && !session_path) return Refusal(404, kHostMalformedRequest);
  if ((get_path && !get) || (post_path && !post) || (session_path && !get && !post)) {
    return Refusal(405, kHostMalformedRequest);
  }
  // Only an early refusal by the announced length. A chunked body announces none and text that is
  // no number reads as 0, so Handle counts the bytes as well. A number too large for strtoull
  // becomes its maximum and is refused.
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const size_t limit = state.holds_password ? kMaxLoginBodyBytes : settings_.max_payload_bytes;
  if (length != nullptr && std::strtoull(length, nullptr, 10) > limit) {
    return Refusal(413, kHostMalformedRequest);
  }
  return std::nullopt;
}

// Under the rules of an API request; the stream ends with its session.
MHD_Result WebServer::Impl::ServeEvents(MHD_Connection* connection, RequestState* state) {
  const auto who = access_.AuthorisedStream(connection);
  if (!who.has_value()) return Answer(connection, state, Refusal(401, kHostNotAuthenticated));
  // Copied because the callback that asks whether the session lives may run long after `who` is
  // gone.
  const std::string cookie = who->second;
  std::shared_ptr<EventStream> stream =
      feed_.Open(who->first, cookie, [this, cookie] { return access_.SessionLive(cookie); },
                 [connection] { MHD_resume_connection(connection); });
  if (!stream) return Answer(connection, state, Busy());
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  // A stream does not pass through Handle or Answer, so the guard's notice, the phase and the
  // status for the log are all set here.
  if (guarded != nullptr) guard_.RequestReceived(guarded);
  state->phase = RequestState::Phase::kAnswered;
  state->status = 200;
  return SendEventStream(connection, std::move(stream), &feed_, tls());
}

Reply WebServer::Impl::ServeGet(MHD_Connection* connection, const RequestState& state) {
  if (state.path == "/session") return access_.ServeSession(connection);
  if (state.path == "/") return access_.ServePanel(connection);
  if (state.path == "/device") return DeviceReply(gate_ != nullptr);
  // Screen has let through no other GET path than the panel's assets, so no test is needed here.
  return PanelAssetReply(state.path);
}

// Nothing when the request went to a worker, which answers it.
std::optional<Reply> WebServer::Impl::ServePost(MHD_Connection* connection, RequestState* state) {
  if (state->path == "/logout") return access_.Logout(connection);
  if (state->path == "/session") return access_.ServeSessionStart(connection);
  if (state->path == "/login") return ServeLogin(connection, state);
  // What remains after Screen is /webapi.
  return ServeApi(connection, state);
}

// Runs on the library's thread up to Enqueue. The user is settled before the form is read, so a
// caller without a session gets 401 even for a malformed body.
std::optional<Reply> WebServer::Impl::ServeApi(MHD_Connection* connection, RequestState* state) {
  const std::optional<std::string> user = access_.AuthorisedUser(connection);
  if (!user.has_value()) return Refusal(401, kHostNotAuthenticated);
  FormFields fields;
  ChildRequest request;
  if (!ReadForm(connection, state->body, &fields) || !ReadApiForm(fields, &request).ok()) {
    return Refusal(400, kHostMalformedRequest);
  }
  // The user comes from the session or token check, and is set after ReadApiForm so that nothing
  // in the form can decide it.
  request.user = *user;
  // Runs later on a worker, when this function's locals are gone, so the request is captured by
  // copy. A child that failed still gives an OK status with an error reply, which goes out through
  // ApiReply; Busy is for a Run that returned no reply.
  auto run = [this, request]() {
    ChildReply reply;
    if (!runner_->Run(request, &reply).ok()) return Busy();
    return ApiReply(std::move(reply));
  };
  if (api_pool_.Enqueue(*user, connection, state, std::move(run))) return std::nullopt;
  return Busy();
}

// The gate's answer may take the refusal delay: a login worker waits for
// it, not the library's thread.
std::optional<Reply> WebServer::Impl::ServeLogin(MHD_Connection* connection, RequestState* state) {
  LoginForm form;
  if (!ReadLoginForm(connection, state->body, &form)) return Refusal(400, kHostMalformedRequest);
  ConnectionGuard::Connection* guarded = GuardOf(connection);
  std::string peer = guarded != nullptr ? ConnectionGuard::Peer(guarded) : "";
  std::string person = guarded != nullptr ? ConnectionGuard::Person(guarded) : "";
  // A copy of its own, because `person` is moved from in the same call and the order in which
  // arguments are evaluated is not fixed.
  const std::string queue_key = person;
  if (login_pool_.Enqueue(queue_key, connection, state,
                          LoginCheck(gate_, &access_, std::move(form), std::move(peer), std::move(person)))) {
    return std::nullopt;
  }
  return Busy();
}

// Replies other than the event stream pass through here, whether made at once or by a worker. The
// status is noted before the reply is moved away, since OnCompleted needs it for the log.
MHD_Result WebServer::Impl::Answer(MHD_Connection* connection, RequestState* state, Reply reply) {
  state->phase = RequestState::Phase::kAnswered;
  state->status = reply.status;
  return SendReply(connection, std::move(reply), tls());
}

// A session unused for 12 hours ends; one in steady use can last 365 days, which is 8760 hours.
login::SessionOptions WebSettings::TokenSessionOptions() {
  login::SessionOptions options;
  options.idle_timeout = std::chrono::hours(12);
  options.lifetime = std::chrono::hours(24 * 365);
  options.max_sessions = 64;
  return options;
}

WebServer::WebServer(WebSettings settings, RequestRunner* runner, login::LoginGate* login)
    : impl_(new Impl(std::move(settings), runner, login)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
WebServer::~WebServer() = default;
torq::Status WebServer::Bind(int* port) { return impl_->Bind(port); }
torq::Status WebServer::Adopt(UniqueFd listening, int* port) { return impl_->Adopt(std::move(listening), port); }
torq::Status WebServer::Serve(const std::function<void()>& started) { return impl_->Serve(started); }
void WebServer::Stop() { impl_->Stop(); }

}  // namespace host
}  // namespace torq
