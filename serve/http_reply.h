// What `serve` answers over HTTP, apart from how it is sent: a status, a
// body, its type and extra headers, and the replies every part gives.
#ifndef TORQ_SERVE_HTTP_REPLY_H_
#define TORQ_SERVE_HTTP_REPLY_H_

#include <json/value.h>
#include <microhttpd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "serve/change_feed.h"
#include "serve/child_reply.h"

namespace torq {
namespace host {

extern const char kJsonType[];
extern const char kHtmlType[];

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
  torq::UniqueFd body_file;
  uint64_t body_file_size = 0;
};

// 200 with a request process's reply as its body.
Reply ApiReply(ChildReply child_reply);

Reply JsonReply(int status, const Json::Value& reply);
// The error reply of `code`.
Reply Refusal(int status, int code);
// 503 with Retry-After: no place is free now.
Reply Busy();

// Queues `reply` on `connection` with the headers every reply carries;
// over TLS, Strict-Transport-Security too.
MHD_Result SendReply(MHD_Connection* connection, Reply reply, bool tls);

// Queues `stream` on `connection` as server-sent events, for as long as
// the stream and the connection last; the feed learns when the connection
// goes. The connection sleeps while nothing is due.
MHD_Result SendEventStream(MHD_Connection* connection, std::shared_ptr<EventStream> stream, ChangeFeed* feed,
                           bool tls);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_HTTP_REPLY_H_
