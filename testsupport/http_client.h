// A small HTTP/1.1 client for tests and the bench: kept-alive requests to
// a loopback server, url-encoded and multipart forms, headers as given
// (a "Host" header given replaces the client's own).
#ifndef TORQ_TESTSUPPORT_HTTP_CLIENT_H_
#define TORQ_TESTSUPPORT_HTTP_CLIENT_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace torq {
namespace test {
namespace http {

using Headers = std::multimap<std::string, std::string>;
using Params = std::multimap<std::string, std::string>;

struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataItems = std::vector<MultipartFormData>;

struct Response {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;

  // The first value of the header, "" when there is none.
  std::string get_header_value(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// A response, or why there is none.
class Result {
 public:
  explicit Result(Response response) : response_(std::move(response)), ok_(true) {}
  explicit Result(std::string error) : error_(std::move(error)) {}
  explicit operator bool() const { return ok_; }
  const Response* operator->() const { return &response_; }
  const Response& operator*() const { return response_; }
  const std::string& error() const { return error_; }

 private:
  Response response_;
  std::string error_;
  bool ok_ = false;
};

// "a=1&b=x%20y": every byte but the unreserved ones escaped.
std::string EncodeForm(const Params& params);

class Client {
 public:
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // Connects from `source`, a loopback address of its own (see ConnectLoopback).
  void set_source(std::string source) { source_ = std::move(source); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_read_timeout(int seconds) { read_seconds_ = seconds; }

  Result Get(const std::string& path, const Headers& headers = {});
  Result Post(const std::string& path, const Headers& headers, const Params& params);
  Result Post(const std::string& path, const Headers& headers, const MultipartFormDataItems& items);
  Result Post(const std::string& path, const Headers& headers, const std::string& body, const std::string& type);

 private:
  Result Send(const std::string& method, const std::string& path, const Headers& headers, const std::string& body,
              const std::string& type);
  Result Exchange(const std::string& request);

  const std::string host_;
  const int port_;
  std::string source_;
  int read_seconds_ = 30;
  UniqueFd connection_;
};

}  // namespace http
}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_HTTP_CLIENT_H_
