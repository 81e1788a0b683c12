/*
 * Starts the server with its standard output on a pipe and blocks in the constructor until the
 * first line is parsed or given up. The port from that line is what started() and NewClient() rest
 * on; it stays 0 when a step fails.
 */
#include "testsupport/serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "common/spawn.h"
#include "common/unique_fd.h"
#include "testsupport/served_url.h"

namespace torq {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// The wrapper's words come first so that it runs the server, and AsIdentity is applied to the
// whole line, wrapper included.
std::vector<std::string> ServeWords(const ServeOptions& options) {
  std::vector<std::string> words = options.wrapper;
  words.insert(words.end(), {options.webapi, "serve", "--listen", options.listen, "--module-dir", options.module_dir});
  if (options.user.has_value()) words.insert(words.end(), {"--user", *options.user});
  words.insert(words.end(), options.args.begin(), options.args.end());
  return AsIdentity(options.identity, words);
}

}  // namespace

// The server gets its standard input, output and error, and nothing else.
ServeProcess::ServeProcess(const ServeOptions& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions spawn;
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Dup(write_end.get(), STDOUT_FILENO)
      .Open(STDERR_FILENO, options.log_path.empty() ? "/dev/null" : options.log_path, O_WRONLY | O_CREAT | O_TRUNC)
      .CloseFrom(STDERR_FILENO + 1);
  if (options.env.has_value()) spawn.Environment(*options.env);
  if (!Spawn(ServeWords(options), spawn, &child_).ok()) return;
  // With our copy closed, a server that dies before printing gives end of file at once; otherwise
  // ReadAddress would wait out its 20 seconds.
  write_end.Reset();
  ReadAddress(read_end.get());
}

ServeProcess::~ServeProcess() { child_.Stop(std::chrono::seconds(10)); }

// The first line of output is the address to open: http://HOST:PORT/?token=T,
// on loopback, where NewClient() reaches it, whatever address it listens on.
void ServeProcess::ReadAddress(int fd) {
  std::string line;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  char c = 0;
  while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    // Short waits let the loop look at the deadline again even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  bool tls = false;
  login_ = line.find("/?token=") == std::string::npos && ParseLoginServerUrl(line, &port_, &tls);
  if (!login_ && (line.compare(0, 17, "http://127.0.0.1:") != 0 || !ParseServedUrl(line, &port_, &token_))) {
    // Makes started() false; the child is still owned and is stopped by the destructor.
    port_ = 0;
    return;
  }
  url_ = line.substr(0, line.find('\n'));
}

int ServeProcess::WaitForExit(int seconds) {
  int status = 0;
  if (!child_.WaitUntil(Clock::now() + std::chrono::seconds(seconds), &status)) return -1;
  return ExitCodeOf(status);
}

// The client has its own copy of host and port, so it may outlive this object.
std::unique_ptr<http::Client> ServeProcess::NewClient() const {
  auto client = std::make_unique<http::Client>("127.0.0.1", port_);
  client->set_read_timeout(30);
  return client;
}

}  // namespace test
}  // namespace torq
