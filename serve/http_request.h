// What `serve` reads of a request through the HTTP library: its headers,
// cookies, peer and form, and the state a request keeps across the
// library's calls of the handler.
#ifndef TORQ_SERVE_HTTP_REQUEST_H_
#define TORQ_SERVE_HTTP_REQUEST_H_

#include <microhttpd.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "serve/http_reply.h"
#include "serve/request_rules.h"

namespace torq {
namespace host {

// One request's state across the library's calls of the handler.
struct RequestState {
  enum class Phase { kReceiving, kRunning, kAnswered };
  RequestState() = default;
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;
  // A login's body holds a password: it is kept in one buffer, never
  // grown (which would leave copies behind), and wiped at the end.
  ~RequestState();

  bool holds_password = false;
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Phase phase = Phase::kReceiving;
  std::string body;
  bool too_large = false;  // the body went past its limit, and is not kept
  Reply reply;  // set by a worker while kRunning
  int status = 0;
};

// Overwrites the text before it is given back; its size stays.
void Wipe(std::string* text);

// The numeric address of a peer, without its port; "" for another family.
std::string PeerAddress(const sockaddr* address);

// The header's value; "" when it is missing.
std::string Header(MHD_Connection* connection, const char* name);
bool HasHeader(MHD_Connection* connection, const char* name);
// Every session cookie of every Cookie header: a client may send more than one.
std::vector<std::string> SessionCookies(MHD_Connection* connection);
// Same-origin only: a page of another port of this machine counts as the
// same site to the browser.
bool IsSameOriginFetch(MHD_Connection* connection);

// The fields of a urlencoded or multipart body; false for any other type
// or a body that does not parse.
bool ReadForm(MHD_Connection* connection, const std::string& body, FormFields* fields);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_HTTP_REQUEST_H_
