// A running `torq-webapi serve` for end-to-end tests, reached over HTTP the
// way the panel and scripts reach it.
#ifndef TORQ_TESTS_SERVE_PROCESS_H_
#define TORQ_TESTS_SERVE_PROCESS_H_

#include <json/value.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/http_client.h"
#include "testsupport/subprocess.h"

namespace torq {
namespace host {

namespace http = ::torq::test::http;

namespace e2e {

struct ServeOptions {
  std::string listen = "127.0.0.1:0";
  std::optional<std::string> user;                 // --user NAME
  std::vector<std::string> env;                    // the server's whole environment
  std::optional<torq::test::Identity> identity;    // whom it runs as; this process's user when unset
  std::string log_path;                            // its standard error
  std::string module_dir;                          // the built module's directory when empty
  std::vector<std::string> args;                   // more words after the others, e.g. "--request-timeout"
  std::vector<std::string> wrapper;                // a program that runs the server, e.g. "ip netns exec NS"
};

// The server, started with the built module; stopped and reaped when the
// object goes.
class ServeProcess {
 public:
  explicit ServeProcess(const ServeOptions& options);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // True once it printed the loopback address with its port and token,
  // or (started with --login) its address alone.
  bool started() const { return port_ > 0 && (token_.size() == 32 || login_); }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The address it printed, http://127.0.0.1:PORT/?token=TOKEN, or with
  // --login http[s]://HOST:PORT/.
  const std::string& url() const { return url_; }
  // The exit status once it stopped on its own within `seconds`; -1 while
  // it runs.
  int WaitForExit(int seconds);

  // A client of 127.0.0.1 and the server's port.
  std::unique_ptr<http::Client> NewClient() const;

 private:
  void ReadAddress(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string url_;
  bool login_ = false;
};

// The form fields of an API call to version 1 of the background task API.
http::Params ApiCall(const std::string& method, http::Params params = {});
http::Headers Bearer(const std::string& token);
// The parsed reply body; a string saying so when it is not JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace e2e
}  // namespace host
}  // namespace torq

#endif  // TORQ_TESTS_SERVE_PROCESS_H_
