#include "tests/serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/strict_json.h"
#include "testsupport/served_url.h"

namespace torq {
namespace host {
namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Only async-signal-safe calls: the test may run threads already.
[[noreturn]] void ExecServer(char* const* argv, char* const* envp, int out_fd, const char* log_path,
                             const std::optional<torq::test::Identity>& identity) {
  const int in = open("/dev/null", O_RDONLY);
  const int err = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  // The server gets its standard input, output and error, and nothing else.
  if (in > 2) close(in);
  if (err > 2) close(err);
  if (identity.has_value() && !torq::test::BecomeUser(identity->uid, identity->gid)) _exit(126);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

ServeProcess::ServeProcess(const ServeOptions& options) {
  const std::string module_dir = options.module_dir.empty() ? TORQ_MODULE_DIR_PATH : options.module_dir;
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), {TORQ_WEBAPI_BIN, "serve", "--listen", options.listen, "--module-dir", module_dir});
  if (options.user.has_value()) argv.insert(argv.end(), {"--user", *options.user});
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const std::vector<char*> args = Pointers(argv);
  const std::vector<char*> envp = Pointers(options.env);
  const std::string log_path = options.log_path.empty() ? "/dev/null" : options.log_path;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) ExecServer(args.data(), envp.data(), out[1], log_path.c_str(), options.identity);
  close(out[1]);
  if (pid_ > 0) ReadAddress(out[0]);
  close(out[0]);
}

ServeProcess::~ServeProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first line of output is the address to open: http://HOST:PORT/?token=T,
// on loopback, where NewClient() reaches it, whatever address it listens on.
void ServeProcess::ReadAddress(int fd) {
  std::string line;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  char c = 0;
  while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  bool tls = false;
  login_ = line.find("/?token=") == std::string::npos && torq::test::ParseLoginServerUrl(line, &port_, &tls);
  if (!login_ && (line.compare(0, 17, "http://127.0.0.1:") != 0 || !torq::test::ParseServedUrl(line, &port_, &token_))) {
    port_ = 0;
    return;
  }
  url_ = line.substr(0, line.find('\n'));
}

int ServeProcess::WaitForExit(int seconds) {
  if (pid_ <= 0) return -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::unique_ptr<http::Client> ServeProcess::NewClient() const {
  auto client = std::make_unique<http::Client>("127.0.0.1", port_);
  client->set_read_timeout(30);
  return client;
}

http::Params ApiCall(const std::string& method, http::Params params) {
  params.emplace("api", kApi);
  params.emplace("version", "1");
  params.emplace("method", method);
  return params;
}

http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  if (!torq::ReadStrictJson(text, &value)) return Json::Value("unparsable: " + text);
  return value;
}

}  // namespace e2e
}  // namespace host
}  // namespace torq
