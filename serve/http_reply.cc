/*
 * Builds HTTP replies as plain values and hands them to libmicrohttpd. The makers at the top fill
 * a Reply whose body is either a string or an open file, and SendReply turns it into a library
 * response. An event stream has no Reply: the library pulls its bytes through ReadStream and lets
 * go of it through EndStream. Both senders add the common headers, queue the response and drop
 * their own reference, which leaves the library to free it once it is sent.
 */
#include "serve/http_reply.h"

#include "host/host_errors.h"
#include "host/reply.h"

namespace torq {
namespace host {

namespace {

// In seconds: 365 days of 86400 each.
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

// The text is read only when there is no file. body_file_size is set either way, but SendReply
// looks at it only beside a valid file.
Reply ApiReply(ChildReply child_reply) {
  Reply reply(200, std::string(), kJsonType, {});
  reply.body_file_size = child_reply.size();
  reply.body_file = child_reply.TakeFile();
  if (!reply.body_file.valid()) reply.body = child_reply.text();
  return reply;
}

namespace {

void AddCommonHeaders(MHD_Response* response, const char* type, bool tls) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (tls) MHD_add_response_header(response, "Strict-Transport-Security", kStrictTransportSecurity);
}

// What the library's callbacks of one event stream need.
struct StreamResponse {
  std::shared_ptr<EventStream> stream;
  ChangeFeed* feed;
  MHD_Connection* connection;
};

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t size) {
  auto* response = static_cast<StreamResponse*>(cls);
  bool ended = false;
  const size_t n = response->stream->Read(buffer, size, &ended, [response] {
    // Asleep until something is due: no turn of the loop is spent on it.
    MHD_suspend_connection(response->connection);
  });
  // The end wins over n, so Read may set ended only with no bytes left to hand over. Without it, 0
  // means nothing yet, and the library asks again after the connection is resumed.
  if (ended) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(n);
}

void EndStream(void* cls) {
  std::unique_ptr<StreamResponse> response(static_cast<StreamResponse*>(cls));
  response->feed->Close(response->stream);
}

}  // namespace

MHD_Result SendEventStream(MHD_Connection* connection, std::shared_ptr<EventStream> stream, ChangeFeed* feed,
                           bool tls) {
  auto* state = new StreamResponse{std::move(stream), feed, connection};
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &ReadStream, state, &EndStream);
  if (response == nullptr) {
    // No response took the state over, so the library will not call EndStream: without this the
    // feed would not be told and the state would leak.
    EndStream(state);
    return MHD_NO;
  }
  AddCommonHeaders(response, "text/event-stream", tls);
  // Proxies that buffer replies would hold the events back.
  MHD_add_response_header(response, "X-Accel-Buffering", "no");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  // If queuing failed, this drops the last reference and EndStream runs here, so state must not be
  // used below.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result SendReply(MHD_Connection* connection, Reply reply, bool tls) {
  MHD_Response* response = nullptr;
  if (reply.body_file.valid()) {
    // The response owns the file once it exists, and closes it with itself.
    response = MHD_create_response_from_fd64(reply.body_file_size, reply.body_file.get());
    if (response != nullptr) reply.body_file.Release();
  } else {
    // Copied, because reply.body dies with this function while the library sends later.
    response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  AddCommonHeaders(response, reply.type, tls);
  for (const auto& header : reply.headers) MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace host
}  // namespace torq
