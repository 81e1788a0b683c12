// The HTTP side of `serve`: the task panel at "/", its session at
// "/session", "/login" and "/logout", the web API at "/webapi", the
// panel's event stream at "/events", and the access rules in front of
// them, on GNU libmicrohttpd's event loop.
#ifndef TORQ_SERVE_SERVE_HTTP_H_
#define TORQ_SERVE_SERVE_HTTP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/unique_fd.h"
#include "login/login_gate.h"
#include "login/session_table.h"
#include "serve/change_feed.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"

namespace torq {
namespace host {

struct WebSettings {
  ListenAddress listen;
  std::vector<std::string> server_names;  // more names that Host and Origin may give
  std::string token;                      // the API token; "" when none is issued
  std::string user;                       // whom the token's requests and sessions run for
  bool access_log = false;                // a line for every request, not only refusals
  size_t max_payload_bytes = 64u << 10;
  size_t connection_memory_bytes = 32u << 10;   // request head included
  std::chrono::milliseconds request_deadline{10000};  // for a whole head and body
  std::chrono::seconds idle_timeout{5};          // a connection with nothing to do
  unsigned max_connections = 2048;
  unsigned max_connections_per_peer = 1536;
  int listen_backlog = 1024;
  int poll_threads = 2;
  int api_workers = 8;        // requests waiting on a child at once
  std::chrono::milliseconds queue_wait{5000};  // for a free worker
  int login_workers = 16;         // logins checked at once; each may wait out the refusal delay
  size_t max_login_queue = 256;   // logins waiting for a worker; more are answered 503
  torq::login::SessionOptions sessions = TokenSessionOptions();
  FeedLimits feed;  // GET /events
  // The PEM text of the certificate and its key: HTTPS when both are set.
  std::string tls_cert_pem;
  std::string tls_key_pem;

  // A token server's sessions: opened by the address with the token, they
  // last while the panel is used.
  static torq::login::SessionOptions TokenSessionOptions();
};

class WebServer {
 public:
  // With a `login` gate (which outlives the server), POST /login starts
  // the sessions, for every user it lets in; without one, the token does.
  WebServer(WebSettings settings, RequestRunner* runner, torq::login::LoginGate* login = nullptr);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens; `port` is the port it got (the one asked for, or a
  // free one for port 0). The message names the system's reason.
  torq::Status Bind(int* port);
  // Takes a socket that listens already (systemd's, or one bound by the
  // root helper) in place of Bind; the settings' `listen` must name its
  // address, and `port` is the port it listens on.
  torq::Status Adopt(UniqueFd listening, int* port);
  // Serves until Stop is called, from any thread; `started`, when given,
  // runs once the server takes requests.
  torq::Status Serve(const std::function<void()>& started = nullptr);
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_HTTP_H_
