// The server as systemd runs it: on the socket systemd-socket-activate
// hands over, telling a notify socket when it is ready and when it stops,
// and logging with the journal's priorities.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "testsupport/files.h"
#include "testsupport/served_url.h"
#include "testsupport/temp_dir.h"
#include "tests/serve_process.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;

const char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

// Reads `fd` into `text` until it holds `needle`, the stream ends or 20 s
// pass; true when it holds it.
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

// The next datagram on the notify socket, "" when none came within 20 s.
std::string NextNotice(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return "";
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A TCP port of loopback that nothing listens on just now.
int FreePort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// "DEVICE:INODE" of the descriptor, as systemd writes JOURNAL_STREAM.
std::string StreamId(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class SystemdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "serving root needs root";
    ASSERT_FALSE(dir_.path().empty());
    module_dir_ = dir_.path() + "/modules";
    std::filesystem::create_directory(module_dir_);
    std::filesystem::copy_file(TORQ_BACKGROUND_MODULE, module_dir_ + "/TORQ.Brackenmoor.BackgroundTask.so");
  }

  std::vector<std::string> Environment() const {
    return {"KEL_TASK_ROOT=" + dir_.path() + "/tasks", "TORQ_TOKEN_DIR=" + dir_.path() + "/tokens",
            "PATH=/usr/bin:/bin"};
  }

  torq::test::TempDir dir_;
  std::string module_dir_;
};

TEST_F(SystemdTest, ServesTheHandedSocketAndTellsSystemdWhenReadyAndWhenStopping) {
  if (access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << "no " << kSocketActivate;
  UniqueFd notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un notify_address{};
  notify_address.sun_family = AF_UNIX;
  const std::string notify_path = dir_.path() + "/notify";
  std::strncpy(notify_address.sun_path, notify_path.c_str(), sizeof(notify_address.sun_path) - 1);
  ASSERT_EQ(bind(notify.get(), reinterpret_cast<sockaddr*>(&notify_address), sizeof(notify_address)), 0);

  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd out_read(out[0]), out_write(out[1]);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  UniqueFd err_read(err[0]), err_write(err[1]);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // --listen names another port: the handed socket wins, with a warning.
  std::vector<std::string> argv = {kSocketActivate, "-l", "127.0.0.1:" + std::to_string(port),
                                   "-E", "NOTIFY_SOCKET=" + notify_path, "-E", "JOURNAL_STREAM=" + StreamId(err[1])};
  for (const std::string& variable : Environment()) argv.insert(argv.end(), {"-E", variable});
  argv.insert(argv.end(), {"--", TORQ_WEBAPI_BIN, "serve", "--user", "root", "--module-dir", module_dir_, "--listen",
                           "127.0.0.1:1"});
  SpawnOptions spawn;
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Dup(out_write.get(), STDOUT_FILENO)
      .Dup(err_write.get(), STDERR_FILENO)
      .CloseFrom(STDERR_FILENO + 1)
      .Environment(Environment());
  ChildProcess server;
  ASSERT_TRUE(Spawn(argv, spawn, &server).ok());
  out_write.Reset();
  err_write.Reset();

  std::string log;
  ASSERT_TRUE(ReadUntil(err_read.get(), "Listening on", &log)) << log;
  // As under systemd, the server starts with the first connection.
  auto client = std::make_unique<http::Client>("127.0.0.1", port);
  client->set_read_timeout(30);
  std::string printed;
  std::thread first_request([&] { client->Get("/"); });
  const bool started = ReadUntil(out_read.get(), "\n", &printed);
  first_request.join();
  ASSERT_TRUE(started) << log;
  int printed_port = 0;
  std::string token;
  ASSERT_TRUE(torq::test::ParseServedUrl(printed, &printed_port, &token)) << printed;
  EXPECT_EQ(printed_port, port);
  EXPECT_NE(NextNotice(notify.get()).find("READY=1"), std::string::npos);

  const http::Result listed = client->Post("/webapi", e2e::Bearer(token), e2e::ApiCall("list"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(e2e::ParseJson(listed->body)["success"], true) << listed->body;

  server.Signal(SIGTERM);
  EXPECT_NE(NextNotice(notify.get()).find("STOPPING=1"), std::string::npos);
  int status = 0;
  ASSERT_TRUE(server.WaitUntil(Clock::now() + std::chrono::seconds(20), &status));
  EXPECT_EQ(ExitCodeOf(status), 0);
  ReadUntil(err_read.get(), "\n\n", &log);  // to its end
  EXPECT_NE(log.find("\n<6>torq-webapi serve: serving root at http://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\n<4>torq-webapi serve: listening on 127.0.0.1 port " + std::to_string(port) +
                     ", the socket systemd handed over, not on 127.0.0.1 port 1"),
            std::string::npos)
      << log;
}

TEST_F(SystemdTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournalStream) {
  const std::string log_path = dir_.path() + "/serve.log";
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "another stream");
    UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(log.valid());
    std::vector<std::string> env = Environment();
    env.push_back("JOURNAL_STREAM=" + (journal ? StreamId(log.get()) : "1:1"));
    SpawnOptions spawn;
    spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
        .Dup(log.get(), STDERR_FILENO)
        .CloseFrom(STDERR_FILENO + 1)
        .Environment(env);
    ChildProcess server;
    ASSERT_TRUE(Spawn({TORQ_WEBAPI_BIN, "serve", "--user", "root", "--module-dir", module_dir_, "--tls-cert",
                       dir_.path() + "/none.pem", "--tls-key", dir_.path() + "/none.pem"},
                      spawn, &server)
                    .ok());
    int status = 0;
    ASSERT_TRUE(server.WaitUntil(Clock::now() + std::chrono::seconds(20), &status));
    EXPECT_EQ(ExitCodeOf(status), 1);
    const std::string line = torq::test::ReadFile(log_path);
    EXPECT_EQ(line.rfind(journal ? "<3>torq-webapi serve: " : "torq-webapi serve: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
