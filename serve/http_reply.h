// What `serve` answers over HTTP, apart from how it is sent: a status, a
// body, its type and extra headers, and the replies every part gives.
#ifndef TORQ_SERVE_HTTP_REPLY_H_
#define TORQ_SERVE_HTTP_REPLY_H_

#include <json/value.h>
#include <microhttpd.h>

#include <string>
#include <utility>
#include <vector>

namespace torq {
namespace host {

extern const char kJsonType[];
extern const char kHtmlType[];

struct Reply {
  int status = 200;
  std::string body;
  const char* type = kJsonType;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply JsonReply(int status, const Json::Value& reply);
// The error reply of `code`.
Reply Refusal(int status, int code);
// 503 with Retry-After: no place is free now.
Reply Busy();

// Queues `reply` on `connection` with the headers every reply carries;
// over TLS, Strict-Transport-Security too.
MHD_Result SendReply(MHD_Connection* connection, const Reply& reply, bool tls);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_HTTP_REPLY_H_
