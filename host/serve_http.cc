/*
 * Puts an HTTP server in front of a request runner: GET "/" yields the panel page, and POST
 * "/webapi" turns form fields into one ChildRequest, runs it and sends the JSON reply. A routed
 * request first passes the pre-routing step, which stamps its start time and may refuse the peer,
 * then the token check of its handler; its log line ends the timing. Handlers run on a pool of
 * threads and share the constant settings and the runner. Bind has to succeed before Serve, which
 * blocks until Stop.
 */
#include "host/serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "host/call_args.h"
#include "host/host_errors.h"
#include "host/param_value.h"
#include "host/reply.h"
#include "host/token.h"
#include "panel/panel.h"

namespace TORQ {

const char kSessionCookie[] = "torq_session";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServerThreads = 16;  // more than children may run: the rest wait for a place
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

// When the request on this server thread began; its log line tells the
// duration. Unset for requests that were refused while being read.
thread_local std::optional<Clock::time_point> request_start;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The casts are needed because std::tolower is undefined for a negative char, which a byte
    // from 0x80 up becomes where char is signed.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void SendReply(httplib::Response& res, int status, const Json::Value& reply) {
  res.status = status;
  res.set_content(WriteReply(reply), kJsonType);
}

void SendPage(httplib::Response& res, int status, const std::string& page) {
  res.status = status;
  res.set_header("Content-Security-Policy", kPageSecurityPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(page, kHtmlType);
}

// Gives library-made answers a host error code. Statuses without a case of their own, such as 404
// and 413, count as a malformed request.
int ErrorCodeOfStatus(int status) {
  if (status == 401) return kHostNotAuthenticated;
  if (status == 403) return kHostNotPermitted;
  if (status >= 500) return kHostModuleFailed;
  return kHostMalformedRequest;
}

// Bytes that could forge a line of the log are shown as '?'.
std::string LoggablePath(const std::string& path) {
  std::string shown = path.substr(0, 200);
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string duration = "-";
  if (request_start.has_value()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *request_start);
    duration = std::to_string(ms.count()) + "ms";
  }
  // A pool thread serves many requests. Without this reset, a request refused while being read
  // would log a duration counted from an earlier request's start.
  request_start.reset();
  std::fprintf(stderr, "torq-webapi: %s %s %d %s\n", LoggablePath(req.method).c_str(),
               LoggablePath(req.path).c_str(), res.status, duration.c_str());
}

bool CollectFormFields(const httplib::Request& req, FormFields* fields) {
  if (req.is_multipart_form_data()) {
    // The library keeps the parts in a multimap, so a repeated name stays as separate entries and
    // ReadApiForm can refuse it.
    for (const auto& entry : req.files) fields->emplace_back(entry.first, entry.second.content);
    return true;
  }
  // Only the start of the header is compared, so a type followed by "; charset=UTF-8" passes. Any
  // other type makes ServeApi answer 400.
  if (!StartsWithNoCase(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded")) return false;
  // The body alone: the query string of an API request is never read.
  httplib::Params body_fields;
  httplib::detail::parse_query_text(req.body, body_fields);
  for (const auto& entry : body_fields) fields->emplace_back(entry.first, entry.second);
  return true;
}

void SetListeningSocketOptions(socket_t sock) {
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Keeps programs executed by this process from inheriting the listening socket, which would hold
  // the port after the server is gone.
  fcntl(sock, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string SessionCookieValue(const std::string& cookie_header) {
  const std::string wanted = std::string(kSessionCookie) + "=";
  size_t start = 0;
  // The bound is inclusive so that an empty last piece, as after a closing ';', is handled like
  // the others. Once the last piece is done, start is size + 1 and the loop ends.
  while (start <= cookie_header.size()) {
    size_t end = cookie_header.find(';', start);
    if (end == std::string::npos) end = cookie_header.size();
    const std::string pair = Trim(cookie_header.substr(start, end - start));
    // The match is tied to the start of the trimmed pair. In "a=1; torq_session=abc" the second
    // piece loses its space, matches the 13 characters of "torq_session=" and gives "abc".
    if (pair.compare(0, wanted.size(), wanted) == 0) return pair.substr(wanted.size());
    start = end + 1;
  }
  return "";
}

std::string BearerToken(const std::string& authorization_header) {
  const std::string value = Trim(authorization_header);
  // The value is trimmed first, so a header with the scheme and no token has lost its space by now
  // and gives "".
  if (!StartsWithNoCase(value, "Bearer ")) return "";
  return Trim(value.substr(7));
}

bool IsLoopbackPeer(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the first octet. An IPv6
  // socket that also takes IPv4 peers reports them in this form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Collects the fields in locals and fills in api, method and params only after the checks have
// passed. On an error the request must not be used.
torq::Status ReadApiForm(const FormFields& fields, ChildRequest* request) {
  std::optional<std::string> api, version, method;
  Json::Value params(Json::objectValue);
  for (const auto& field : fields) {
    const std::string& name = field.first;
    std::optional<std::string>* slot = name == "api" ? &api : name == "version" ? &version
                                     : name == "method" ? &method : nullptr;
    // An optional tells a field given as empty from one not given, so a second "api" is refused
    // even when the first was "". Ordinary parameters are looked up in params instead.
    if (slot != nullptr ? slot->has_value() : params.isMember(name)) {
      return torq::Status::InvalidArgument("field '" + name + "' given twice");
    }
    if (slot != nullptr) *slot = field.second;
    else params[name] = ParseParamValue(field.second);
  }
  // An empty api or method is refused here, while an empty version only counts as given and is
  // left to ParseVersion.
  if (!api || api->empty() || !method || method->empty() || !version) {
    return torq::Status::InvalidArgument("api, version and method are required");
  }
  if (!ParseVersion(*version, &request->version)) return torq::Status::InvalidArgument("version is not an integer");
  request->api = *api;
  request->method = *method;
  request->params = params;
  return torq::Status::OK();
}

// Keeps the server library out of the header. The route handlers capture this, so the object must
// stay at one address, which the owner's unique_ptr ensures. The runner is borrowed and has to
// outlive it.
class WebServer::Impl {
 public:
  Impl(WebSettings settings, RequestRunner* runner) : settings_(std::move(settings)), runner_(runner) {
    Configure();
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) { ServePanel(req, res); });
    server_.Post("/webapi", [this](const httplib::Request& req, httplib::Response& res) { ServeApi(req, res); });
  }

  torq::Status Bind(int* port) {
    const std::string& host = settings_.listen.host;
    // Port 0 asks the system for a free port, and the caller learns the number through the out
    // parameter before Serve blocks.
    if (settings_.listen.port == 0) {
      *port = server_.bind_to_any_port(host);
      if (*port <= 0) return torq::Status::IOError("cannot listen on " + host);
      return torq::Status::OK();
    }
    if (!server_.bind_to_port(host, settings_.listen.port)) {
      return torq::Status::IOError("cannot listen on " + host + " port " + std::to_string(settings_.listen.port));
    }
    *port = settings_.listen.port;
    return torq::Status::OK();
  }

  void Serve() { server_.listen_after_bind(); }
  void Stop() { server_.stop(); }

 private:
  void Configure() {
    // The server library takes ownership of the queue returned here and deletes it.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_socket_options(SetListeningSocketOptions);
    server_.set_payload_max_length(settings_.max_payload_bytes);
    server_.set_read_timeout(settings_.io_timeout.count(), 0);
    server_.set_write_timeout(settings_.io_timeout.count(), 0);
    // A kept-alive connection occupies its pool thread while idle, so after 5 seconds without a
    // new request it is closed and the thread is free again.
    server_.set_keep_alive_timeout(5);
    // A small reply must not wait for the peer's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.set_default_headers({{"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"Referrer-Policy", "no-referrer"}});
    server_.set_logger(LogRequest);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      request_start = Clock::now();
      // The peer is checked only when the server listens on a loopback address. Handled ends the
      // request here, before either route sees it.
      if (settings_.listen.IsLoopback() && !IsLoopbackPeer(req.remote_addr)) {
        SendReply(res, 403, ErrorReply(kHostNotPermitted));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers that the server library makes itself (404, 413, ...) get a
    // reply body too.
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
          // A body that is already set stays, so the HTML pages sent with 401 are not replaced by
          // JSON.
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          SendReply(res, res.status, ErrorReply(ErrorCodeOfStatus(res.status)));
          return httplib::Server::HandlerResponse::Handled;
        }));
    // The exception itself is ignored, so its text reaches neither the client nor the log line.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      SendReply(res, 500, ErrorReply(kHostModuleFailed));
    });
  }

  bool HasSessionCookie(const httplib::Request& req) const {
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
      // Without the cookie the value is "", which TokensEqual never accepts. The header may occur
      // more than once, and one match is enough.
      if (TokensEqual(settings_.token, SessionCookieValue(req.get_header_value("Cookie", i)))) return true;
    }
    return false;
  }

  bool IsAuthenticated(const httplib::Request& req) const {
    return HasSessionCookie(req) || TokensEqual(settings_.token, BearerToken(req.get_header_value("Authorization")));
  }

  // The address printed at start carries the token once: it becomes a
  // cookie that scripts cannot read and other sites never send, and the
  // address bar loses it.
  void ServePanel(const httplib::Request& req, httplib::Response& res) const {
    // A token in the address is judged before the cookie, so a wrong one gets 401 even from a
    // browser that holds a valid cookie.
    if (req.has_param("token")) {
      if (!TokensEqual(settings_.token, req.get_param_value("token"))) return SendPage(res, 401, kWrongKeyPage);
      // With 303 the browser fetches "/" anew by GET, now with the cookie and without the query
      // string.
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie",
                     std::string(kSessionCookie) + "=" + settings_.token + "; HttpOnly; SameSite=Strict; Path=/");
      return;
    }
    // The panel accepts the cookie alone. A bearer token opens only the API.
    if (!HasSessionCookie(req)) return SendPage(res, 401, kOpenAddressPage);
    SendPage(res, 200, std::string(PanelPage()));
  }

  void ServeApi(const httplib::Request& req, httplib::Response& res) {
    // This comes before the form is parsed, so a caller without the token learns nothing about
    // whether its fields were well formed.
    if (!IsAuthenticated(req)) return SendReply(res, 401, ErrorReply(kHostNotAuthenticated));
    FormFields fields;
    ChildRequest request;
    if (!CollectFormFields(req, &fields) || !ReadApiForm(fields, &request).ok()) {
      return SendReply(res, 400, ErrorReply(kHostMalformedRequest));
    }
    // The user comes from the settings. A form field named "user" is an ordinary parameter and
    // cannot change whom the call runs for.
    request.user = settings_.user;
    Json::Value reply;
    // A failed Run means there is no reply to pass on, hence 503 with a hint to retry. A reply
    // that itself reports an error still goes out with status 200 below.
    if (!runner_->Run(request, &reply).ok()) {
      res.set_header("Retry-After", "1");
      return SendReply(res, 503, ErrorReply(kHostModuleFailed));
    }
    SendReply(res, 200, reply);
  }

  const WebSettings settings_;
  RequestRunner* const runner_;
  httplib::Server server_;
};

WebServer::WebServer(WebSettings settings, RequestRunner* runner)
    : impl_(new Impl(std::move(settings), runner)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
WebServer::~WebServer() = default;
torq::Status WebServer::Bind(int* port) { return impl_->Bind(port); }
void WebServer::Serve() { impl_->Serve(); }
void WebServer::Stop() { impl_->Stop(); }

}  // namespace TORQ
