/*
 * Reads what the handlers need out of a libmicrohttpd connection. The library hands out headers as
 * borrowed C strings or through callbacks, and the functions here turn them into owned strings,
 * lists and form fields. ReadForm picks its decoder by the Content-Type header and works on a body
 * that has already been gathered whole.
 */
#include "serve/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <utility>

namespace torq {
namespace host {

RequestState::~RequestState() {
  if (holds_password) Wipe(&body);
}

void Wipe(std::string* text) {
  // explicit_bzero, since the compiler may drop a plain memset of a string about to be destroyed.
  // It covers size() bytes, not the spare capacity.
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
}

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

bool IsSameOriginFetch(MHD_Connection* connection) {
  // A missing header passes, since not every client sends it, and "none" is a navigation the user
  // began, such as a bookmark. "same-site" and "cross-site" fail.
  return !HasHeader(connection, "Sec-Fetch-Site") || Header(connection, "Sec-Fetch-Site") == "same-origin" ||
         Header(connection, "Sec-Fetch-Site") == "none";
}

bool ReadForm(MHD_Connection* connection, const std::string& body, FormFields* fields) {
  const std::string type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  // Only the beginning is compared, so parameters such as "; charset=utf-8" do not matter.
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
    // "abc" at offset 0 and "de" at offset 3 under one key make one field "abcde"; two pieces at
    // offset 0 make two fields, so a caller can see a repeated name.
    if (offset == 0 || found->empty() || found->back().first != key) found->emplace_back(key, "");
    found->back().second.append(data, size);
    return MHD_YES;
  };
  MHD_PostProcessor* parser = MHD_create_post_processor(connection, 4096, add_piece, fields);
  if (parser == nullptr) return false;
  const bool parsed = MHD_post_process(parser, body.data(), body.size()) == MHD_YES;
  // Destroying comes first in the test, so the parser is freed even after a failed parse. It also
  // reports a body that stopped midway; fields may then be partly filled.
  return MHD_destroy_post_processor(parser) == MHD_YES && parsed;
}

}  // namespace host
}  // namespace torq
