// `torq-webapi serve` under load: a server of the bench's own, and clients
// that keep it busy for a while.
#ifndef TORQ_BENCH_SERVE_LOAD_H_
#define TORQ_BENCH_SERVE_LOAD_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq_bench {

// A running `serve` on a free loopback port, stopped when the object goes.
class ServeProcess {
 public:
  // `user` is named on the command line when set (root must name one);
  // `more_words` follow the others.
  static torq::Status Start(const std::string& webapi, const std::string& module_dir,
                            const std::optional<std::string>& user, const std::vector<std::string>& more_words,
                            std::unique_ptr<ServeProcess>* server);
  pid_t pid() const { return pid_; }
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  explicit ServeProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int port_ = 0;
  std::string token_;
};

// Requests per second that `clients` threads get answered with success,
// each posting `form` to /webapi over its own kept-alive connection, one
// request after the other, for `duration`.
torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate);

}  // namespace torq_bench

#endif  // TORQ_BENCH_SERVE_LOAD_H_
