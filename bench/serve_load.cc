#include "bench/serve_load.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "testsupport/http_client.h"
#include "testsupport/served_url.h"

extern char** environ;

namespace torq_bench {

namespace http = ::torq::test::http;

namespace {

constexpr int kStartTimeoutMs = 10000;

// The first line the server prints: the address with its access token.
torq::Status ReadFirstLine(int fd, std::string* line) {
  char c = 0;
  while (line->size() < 4096) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, kStartTimeoutMs) <= 0) return torq::Status::IOError("serve printed no address in time");
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return torq::Status::IOError("serve ended before it printed its address");
    if (c == '\n') return torq::Status::OK();
    line->push_back(c);
  }
  return torq::Status::IOError("serve printed no address line");
}

}  // namespace

torq::Status ServeProcess::Start(const std::string& webapi, const std::string& module_dir,
                                 const std::optional<std::string>& user, const std::vector<std::string>& more_words,
                                 std::unique_ptr<ServeProcess>* server) {
  std::vector<std::string> words = {webapi, "serve", "--listen", "127.0.0.1:0", "--module-dir", module_dir};
  if (user.has_value()) words.insert(words.end(), {"--user", *user});
  words.insert(words.end(), more_words.begin(), more_words.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return torq::Status::IOError("no pipe for serve");
  FileActions spawn;
  posix_spawn_file_actions_adddup2(spawn.get(), out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(spawn.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], spawn.get(), nullptr, argv.data(), environ);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return torq::Status::IOError("cannot start " + webapi + " serve");
  }
  std::unique_ptr<ServeProcess> started(new ServeProcess(pid));
  std::string line;
  torq::Status s = ReadFirstLine(out[0], &line);
  close(out[0]);
  if (!s.ok()) return s;
  if (!torq::test::ParseServedUrl(line, &started->port_, &started->token_)) {
    return torq::Status::IOError("serve printed an address of another form: " + line);
  }
  *server = std::move(started);
  return torq::Status::OK();
}

ServeProcess::~ServeProcess() {
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate) {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      http::Client client("127.0.0.1", server.port());
      const http::Headers headers = {{"Authorization", "Bearer " + server.token()}};
      while (std::chrono::steady_clock::now() < deadline) {
        const http::Result result = client.Post("/webapi", headers, form, "application/x-www-form-urlencoded");
        const bool ok = result && result->status == 200 && result->body.rfind("{\"success\":true", 0) == 0;
        ++(ok ? answered : failed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) return torq::Status::IOError(std::to_string(failed.load()) + " requests to serve failed");
  *rate = static_cast<double>(answered.load()) / seconds;
  return torq::Status::OK();
}

}  // namespace torq_bench
