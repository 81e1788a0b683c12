#include "serve/http_reply.h"

#include "host/host_errors.h"
#include "host/reply.h"

namespace torq {
namespace host {

namespace {

const char kStrictTransportSecurity[] = "max-age=31536000";

}  // namespace

const char kJsonType[] = "application/json";
const char kHtmlType[] = "text/html; charset=utf-8";

Reply JsonReply(int status, const Json::Value& reply) { return Reply{status, WriteReply(reply), kJsonType, {}}; }

Reply Refusal(int status, int code) { return JsonReply(status, ErrorReply(code)); }

Reply Busy() {
  Reply busy = Refusal(503, kHostModuleFailed);
  busy.headers = {{"Retry-After", "1"}};
  return busy;
}

MHD_Result SendReply(MHD_Connection* connection, const Reply& reply, bool tls) {
  MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (tls) MHD_add_response_header(response, "Strict-Transport-Security", kStrictTransportSecurity);
  for (const auto& header : reply.headers) MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace host
}  // namespace torq
