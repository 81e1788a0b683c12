// A running `torq-webapi serve`, as tests and the bench reach it: over HTTP
// on loopback, the way the panel and scripts do.
#ifndef TORQ_TESTSUPPORT_SERVE_PROCESS_H_
#define TORQ_TESTSUPPORT_SERVE_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "testsupport/http_client.h"
#include "testsupport/subprocess.h"

namespace torq {
namespace test {

struct ServeOptions {
  std::string webapi;                            // the torq-webapi program
  std::string module_dir;                        // --module-dir DIR
  std::string listen = "127.0.0.1:0";
  std::optional<std::string> user;               // --user NAME
  std::optional<std::vector<std::string>> env;   // the server's whole environment; ours when unset
  std::optional<Identity> identity;              // whom it runs as; this process's user when unset
  std::string log_path;                          // its standard error; thrown away when empty
  std::vector<std::string> args;                 // more words after the others, e.g. "--request-timeout"
  std::vector<std::string> wrapper;              // a program that runs the server, e.g. "ip netns exec NS"
};

// The server, stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class ServeProcess {
 public:
  explicit ServeProcess(const ServeOptions& options);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // True once it printed the loopback address with its port and token,
  // or (started with --login) its address alone.
  bool started() const { return port_ > 0 && (token_.size() == 32 || login_); }
  // Its pid while it runs; -1 once it was reaped or never started.
  pid_t pid() const { return child_.running() ? child_.pid() : -1; }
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

  ChildProcess child_;
  int port_ = 0;
  std::string token_;
  std::string url_;
  bool login_ = false;
};

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SERVE_PROCESS_H_
