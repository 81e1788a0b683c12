/*
 * Runs a command under systemd-socket-activate with output and error on two pipes. The constructor
 * picks a port, spawns the activator, waits for its "Listening on" message, connects once to set
 * the server off, and keeps the first line it prints; a failed step leaves that line empty. Log()
 * goes on filling the text that the wait for the message began.
 */
#include "testsupport/socket_activated_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/log_line.h"
#include "common/spawn.h"

namespace torq {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

const char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

// Text already in *text counts, and what is read is appended whole, so it may run past `needle`.
// False after 20 seconds, at end of file or on an error, with the bytes read so far kept.
bool ReadUntil(int fd, const std::string& needle, std::string* text) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (text->find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    text->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which. The socket closes on
// return so that the activator can bind the port: it is free then, but not reserved.
int FreeLoopbackPort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof(address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

SocketActivatedServer::SocketActivatedServer(const SocketActivatedOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  out_.Reset(out[0]);
  UniqueFd out_write(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) return;
  err_.Reset(err[0]);
  UniqueFd err_write(err[1]);
  port_ = FreeLoopbackPort();
  std::vector<std::string> argv = {kSocketActivate, "-l", "127.0.0.1:" + std::to_string(port_)};
  std::vector<std::string> env = options.env;
  // The id comes from the same pipe end that becomes standard error below. The variable goes to
  // the server through -E, not to the activator, whose environment is options.env.
  if (options.journal_stream) env.push_back("JOURNAL_STREAM=" + StreamIdOf(err_write.get()));
  for (const std::string& variable : env) argv.insert(argv.end(), {"-E", variable});
  // Ends the activator's own options, so dashes in the command's words are left to the command.
  argv.push_back("--");
  argv.insert(argv.end(), options.command.begin(), options.command.end());
  SpawnOptions spawn;
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Dup(out_write.get(), STDOUT_FILENO)
      .Dup(err_write.get(), STDERR_FILENO)
      .CloseFrom(STDERR_FILENO + 1)
      .Environment(options.env);
  if (port_ == 0 || !Spawn(argv, spawn, &child_).ok()) return;
  // Our write ends must go, or the pipes would never reach end of file, which Log(true) reads up
  // to.
  out_write.Reset();
  err_write.Reset();
  // A connection tried before this message could be refused.
  if (!ReadUntil(err_.get(), "Listening on", &log_)) return;
  // As under systemd, the server starts with the first connection.
  UniqueFd first(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port_);
  if (connect(first.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  std::string printed;
  if (ReadUntil(out_.get(), "\n", &printed)) printed_ = printed.substr(0, printed.find('\n'));
}

SocketActivatedServer::~SocketActivatedServer() { child_.Stop(std::chrono::seconds(10)); }

const std::string& SocketActivatedServer::Log(bool to_end) {
  if (to_end) {
    // The result is not needed: end of file and the 20-second limit both give false, with the text
    // kept in log_.
    ReadUntil(err_.get(), std::string(1, '\0'), &log_);  // no log holds one: read to its end
    return log_;
  }
  pollfd p = {err_.get(), POLLIN, 0};
  char buffer[4096];
  ssize_t n = 0;
  // A zero timeout takes what is there now without waiting. After the writers are gone poll still
  // reports the pipe, and the read of 0 bytes ends the loop.
  while (poll(&p, 1, 0) == 1 && (n = read(err_.get(), buffer, sizeof(buffer))) > 0) {
    log_.append(buffer, static_cast<size_t>(n));
  }
  return log_;
}

}  // namespace test
}  // namespace torq
