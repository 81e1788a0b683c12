// A server started the way systemd starts one from its socket unit:
// systemd-socket-activate listens on a free loopback port and, at the
// first connection, runs the server with that socket handed over
// (LISTEN_FDS), as torq-webapi.socket does.
#ifndef TORQ_TESTSUPPORT_SOCKET_ACTIVATED_SERVER_H_
#define TORQ_TESTSUPPORT_SOCKET_ACTIVATED_SERVER_H_

#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/unique_fd.h"

namespace torq {
namespace test {

extern const char kSocketActivate[];  // /usr/bin/systemd-socket-activate

struct SocketActivatedOptions {
  std::vector<std::string> command;  // the server's words, as in ExecStart=
  std::vector<std::string> env;      // its whole environment, "NAME=value"
  // Standard error is the journal's stream for the server (JOURNAL_STREAM).
  bool journal_stream = false;
};

// Stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class SocketActivatedServer {
 public:
  explicit SocketActivatedServer(const SocketActivatedOptions& options);
  ~SocketActivatedServer();
  SocketActivatedServer(const SocketActivatedServer&) = delete;
  SocketActivatedServer& operator=(const SocketActivatedServer&) = delete;

  // True once the server printed the first line of its standard output.
  bool started() const { return !printed_.empty(); }
  int port() const { return port_; }
  const std::string& printed() const { return printed_; }  // that line
  ChildProcess& process() { return child_; }
  // Standard error so far; with `to_end`, until the server closed it.
  const std::string& Log(bool to_end = false);

 private:
  ChildProcess child_;
  UniqueFd out_;
  UniqueFd err_;
  int port_ = 0;
  std::string printed_;
  std::string log_;
};

// Reads `fd` into `text` until it holds `needle`, the stream ends or 20 s
// pass; true when it holds it.
bool ReadUntil(int fd, const std::string& needle, std::string* text);

// A TCP port of loopback that nothing listens on just now, 0 when none.
int FreeLoopbackPort();


}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SOCKET_ACTIVATED_SERVER_H_
