// The HTTP side of `serve`: the task panel at "/", the web API at
// "/webapi", and the access rules in front of both.
#ifndef TORQ_HOST_SERVE_HTTP_H_
#define TORQ_HOST_SERVE_HTTP_H_

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "host/serve_args.h"
#include "host/serve_child.h"

namespace TORQ {

extern const char kSessionCookie[];

struct WebSettings {
  ListenAddress listen;
  std::string token;
  std::string user;  // whom every request runs for
  size_t max_payload_bytes = 64u << 10;
  std::chrono::seconds io_timeout{10};
};

// What the rules below need of a request, apart from the server library.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The value of the session cookie in a Cookie header; "" when it has none.
std::string SessionCookieValue(const std::string& cookie_header);
// The token of an "Authorization: Bearer TOKEN" header; "" otherwise.
std::string BearerToken(const std::string& authorization_header);
// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool IsLoopbackPeer(const std::string& address);

// The API call that a request's form fields make: "api", "version" (an
// integer) and "method", each once, and every other field a parameter,
// read as JSON or else as a string.
torq::Status ReadApiForm(const FormFields& fields, ChildRequest* request);

class WebServer {
 public:
  WebServer(WebSettings settings, RequestRunner* runner);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket; `port` is the port it got (the one asked
  // for, or a free one for port 0).
  torq::Status Bind(int* port);
  // Serves until Stop is called, from any thread.
  void Serve();
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace TORQ

#endif  // TORQ_HOST_SERVE_HTTP_H_
