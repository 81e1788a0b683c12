/*
 * Sends HTTP/1.1 requests to a loopback port over a connection that is kept between calls. Get and
 * the Post variants encode their bodies and go through Send, which writes the request text, and
 * Exchange, which connects if needed, sends it and has ReadReply collect the answer. ParseResponse
 * serves both as the test for a whole reply and as the parser, so it runs again after each piece
 * received. Outcomes come back as a Result holding either a response or a short error text.
 */
#include "testsupport/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "common/ascii.h"
#include "testsupport/raw_http.h"

namespace torq {
namespace test {
namespace http {

namespace {

// Header names are ASCII: compared without the locale's case rules.
std::string Lower(std::string text) {
  for (char& c : text) c = torq::AsciiLower(c);
  return text;
}

bool HasHeaderNamed(const Headers& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (torq::EqualsIgnoringAsciiCase(header.first, name)) return true;
  }
  return false;
}

// The head and, by Content-Length, the body; false while either is short.
bool ParseResponse(const std::string& text, Response* response) {
  const size_t head_end = text.find("\r\n\r\n");
  // The prefix is nine characters long, which is why the status number is read from offset 9.
  if (head_end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  // Filled apart from `*response`, so an incomplete reply leaves the caller's object untouched.
  Response parsed;
  parsed.status = std::atoi(text.c_str() + 9);
  // A line end is sure to exist, since the end of the head was found. For "HTTP/1.1 200 OK" it is
  // at 15, and the headers start at 17.
  size_t line = text.find("\r\n") + 2;
  while (line < head_end) {
    // The last header finds its line end at head_end itself, which moves `line` past it and ends
    // the loop.
    const size_t end = text.find("\r\n", line);
    const std::string header = text.substr(line, end - line);
    line = end + 2;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = header.find_first_not_of(' ', colon + 1);
    parsed.headers.emplace(Lower(header.substr(0, colon)), value == std::string::npos ? "" : header.substr(value));
  }
  // Without the header the text is empty and converts to 0, so the reply counts as whole once its
  // head has arrived.
  const size_t length = std::strtoul(parsed.get_header_value("content-length").c_str(), nullptr, 10);
  // The 4 is the blank line's "\r\n\r\n". Bytes beyond the stated length are ignored.
  if (text.size() < head_end + 4 + length) return false;
  parsed.body = text.substr(head_end + 4, length);
  *response = std::move(parsed);
  return true;
}

// Reads until the reply is whole, the peer closes, or the time is up.
void ReadReply(int fd, int seconds, std::string* text, Response* response) {
  // One deadline covers the whole reply, so a server that sends slowly cannot extend it with each
  // piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[16384];
  while (!ParseResponse(*text, response)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready = {fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the loop, where the remaining time decides
    // whether to stop.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    text->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string Response::get_header_value(const std::string& name) const {
  // ParseResponse stores names in lower case, so the name asked for is lowered to match.
  const auto found = headers.find(Lower(name));
  return found == headers.end() ? "" : found->second;
}

bool Response::has_header(const std::string& name) const { return headers.count(Lower(name)) > 0; }

std::string EncodeForm(const Params& params) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string form;
  for (const auto& [name, value] : params) {
    if (!form.empty()) form += '&';
    for (const std::string* part : {&name, &value}) {
      for (const char c : *part) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The character goes through unsigned char because isalnum is undefined for other negative
        // values than EOF.
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
          form += c;
        } else {
          form += '%';
          // High half first, then low: "/" is 0x2F and becomes "%2F". A space becomes "%20", not
          // "+".
          form += kHex[byte >> 4];
          form += kHex[byte & 15];
        }
      }
      if (part == &name) form += '=';
    }
  }
  return form;
}

Result Client::Get(const std::string& path, const Headers& headers) { return Send("GET", path, headers, "", ""); }

Result Client::Post(const std::string& path, const Headers& headers, const Params& params) {
  return Send("POST", path, headers, EncodeForm(params), "application/x-www-form-urlencoded");
}

Result Client::Post(const std::string& path, const Headers& headers, const MultipartFormDataItems& items) {
  // The text is fixed, so the contents of an item must not contain it as a delimiter line.
  const std::string boundary = "torqboundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const MultipartFormData& item : items) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
    if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
    body += "\r\n";
    if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
    body += "\r\n" + item.content + "\r\n";
  }
  // The trailing "--" marks the end of the form; the line break that must precede a delimiter was
  // written with the previous item.
  body += "--" + boundary + "--\r\n";
  return Send("POST", path, headers, body, "multipart/form-data; boundary=" + boundary);
}

Result Client::Post(const std::string& path, const Headers& headers, const std::string& body,
                    const std::string& type) {
  return Send("POST", path, headers, body, type);
}

Result Client::Send(const std::string& method, const std::string& path, const Headers& headers,
                    const std::string& body, const std::string& type) {
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  // A Host header given by the caller replaces the default, so a test can send a different one.
  if (!HasHeaderNamed(headers, "Host")) request += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  for (const auto& header : headers) request += header.first + ": " + header.second + "\r\n";
  if (method == "POST") {
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    // The length is written even for an empty POST body, so the server knows where the request
    // ends on a kept connection.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return Exchange(request);
}

// A kept connection that the server closed while idle is opened again,
// once, when nothing of the reply came on it.
Result Client::Exchange(const std::string& request) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Remembers whether this connection is new, since only a reused one earns a second attempt.
    const bool fresh = !connection_.valid();
    if (fresh) connection_ = ConnectLoopback(port_, source_);
    if (!connection_.valid()) return Result(std::string("cannot connect"));
    std::string text;
    Response response;
    if (SendText(connection_.get(), request)) ReadReply(connection_.get(), read_seconds_, &text, &response);
    if (ParseResponse(text, &response)) {
      // The server has announced that it will close, so the next request must start on a new
      // connection.
      if (Lower(response.get_header_value("connection")) == "close") connection_.Reset();
      return Result(std::move(response));
    }
    // After a failed exchange the connection is dropped, or a late reply could be taken for the
    // answer to the next request.
    connection_.Reset();
    // A retry needs a reused connection and not one byte of reply. The second attempt is then
    // always fresh, so it returns here whatever happens.
    if (fresh || !text.empty()) return Result(std::string(text.empty() ? "no answer" : "a broken answer"));
  }
  return Result(std::string("no answer"));
}

}  // namespace http
}  // namespace test
}  // namespace torq
