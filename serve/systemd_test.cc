// The server as systemd runs it: on the socket systemd-socket-activate
// hands over, telling a notify socket when it is ready and when it stops,
// and logging with the journal's priorities.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/log_line.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/served_url.h"
#include "testsupport/socket_activated_server.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using torq::test::SocketActivatedOptions;
using torq::test::SocketActivatedServer;

// The next datagram on the notify socket, "" when none came within 20 s.
std::string NextNotice(int fd) {
  // Returns one notice per call: recv on a datagram socket takes a single message, so notices are
  // read in the order they were sent. A timeout, a failed poll and an empty datagram all come back
  // as "".
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return "";
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Gives each test a directory of its own for the module, tasks, tokens and log, so that one test's
// server finds nothing left by another's. Serve is for a server expected to end by itself; the
// tests of a running server use SocketActivatedServer with the same Environment().
class SystemdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "serving root needs root";
    // A fatal failure here also stops the test's body; with an empty path the module directory
    // would be "/modules" at the root of the file system.
    ASSERT_FALSE(dir_.path().empty());
    module_dir_ = dir_.path() + "/modules";
    std::filesystem::create_directory(module_dir_);
    std::filesystem::copy_file(TORQ_BACKGROUND_MODULE, module_dir_ + "/TORQ.Brackenmoor.BackgroundTask.so");
  }

  std::vector<std::string> Environment() const {
    return {"KEL_TASK_ROOT=" + dir_.path() + "/tasks", "TORQ_TOKEN_DIR=" + dir_.path() + "/tokens",
            "PATH=/usr/bin:/bin"};
  }

  std::string LogPath() const { return dir_.path() + "/serve.log"; }

  // Runs a `serve` as root with `more` options, its standard error in
  // LogPath(), which JOURNAL_STREAM names when `journal` (else another
  // stream); its exit code, -1 when it could not start or did not end.
  int Serve(const std::vector<std::string>& more, bool journal) const {
    // O_TRUNC gives each run a fresh log, so a test that calls Serve twice reads the lines of the
    // latest run alone.
    UniqueFd log(open(LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log.valid()) return -1;
    std::vector<std::string> env = Environment();
    // JOURNAL_STREAM names a stream by device and inode. The log file's own id makes the server
    // take its standard error for the journal; "1:1" stands for some other stream.
    env.push_back("JOURNAL_STREAM=" + (journal ? torq::StreamIdOf(log.get()) : "1:1"));
    SpawnOptions spawn;
    // The log reaches the server as standard error, and nothing above that is passed on, so no
    // other descriptor of the test program stays open in it.
    spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
        .Dup(log.get(), STDERR_FILENO)
        .CloseFrom(STDERR_FILENO + 1)
        .Environment(env);
    std::vector<std::string> argv = {TORQ_WEBAPI_BIN, "serve", "--user", "root", "--module-dir", module_dir_};
    argv.insert(argv.end(), more.begin(), more.end());
    ChildProcess server;
    int status = 0;
    // A server that starts well keeps running, so it would use up the 20 s and give -1; the tests
    // here pass settings that stop the start.
    if (!Spawn(argv, spawn, &server).ok() || !server.WaitUntil(Clock::now() + std::chrono::seconds(20), &status)) {
      return -1;
    }
    return ExitCodeOf(status);
  }

  torq::test::TempDir dir_;
  std::string module_dir_;
};

TEST_F(SystemdTest, ServesTheHandedSocketAndTellsSystemdWhenReadyAndWhenStopping) {
  if (access(torq::test::kSocketActivate, X_OK) != 0) GTEST_SKIP() << "no " << torq::test::kSocketActivate;
  UniqueFd notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un notify_address{};
  notify_address.sun_family = AF_UNIX;
  const std::string notify_path = dir_.path() + "/notify";
  std::strncpy(notify_address.sun_path, notify_path.c_str(), sizeof(notify_address.sun_path) - 1);
  // Bound before the server starts, because a notice sent to a path without a socket would be
  // lost.
  ASSERT_EQ(bind(notify.get(), reinterpret_cast<sockaddr*>(&notify_address), sizeof(notify_address)), 0);

  SocketActivatedOptions options;
  // --listen names another port: the handed socket wins, with a warning.
  options.command = {TORQ_WEBAPI_BIN, "serve",       "--user", "root", "--module-dir", module_dir_,
                     "--listen",      "127.0.0.1:1"};
  options.env = Environment();
  options.env.push_back("NOTIFY_SOCKET=" + notify_path);
  options.journal_stream = true;
  SocketActivatedServer server(options);
  ASSERT_TRUE(server.started()) << server.Log();
  const std::string port = std::to_string(server.port());
  int printed_port = 0;
  std::string token;
  // The port and token are taken from the address the server printed, and that port must be the
  // handed socket's, not the 1 given to --listen.
  ASSERT_TRUE(torq::test::ParseServedUrl(server.printed(), &printed_port, &token)) << server.printed();
  EXPECT_EQ(printed_port, server.port());
  EXPECT_NE(NextNotice(notify.get()).find("READY=1"), std::string::npos);

  http::Client client("127.0.0.1", server.port());
  const http::Result listed = client.Post("/webapi", e2e::Bearer(token), e2e::ApiCall("list"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(e2e::ParseJson(listed->body)["success"], true) << listed->body;

  server.process().Signal(SIGTERM);
  EXPECT_NE(NextNotice(notify.get()).find("STOPPING=1"), std::string::npos);
  int status = 0;
  ASSERT_TRUE(server.process().WaitUntil(Clock::now() + std::chrono::seconds(20), &status));
  EXPECT_EQ(ExitCodeOf(status), 0);
  const std::string& log = server.Log(true);
  // The leading newline ties the priority to the start of a line: <6> is information and <4> a
  // warning.
  EXPECT_NE(log.find("\n<6>torq-webapi serve: serving root at http://127.0.0.1:" + port), std::string::npos) << log;
  EXPECT_NE(log.find("\n<4>torq-webapi serve: listening on 127.0.0.1 port " + port +
                     ", the socket systemd handed over, not on 127.0.0.1 port 1"),
            std::string::npos)
      << log;
}

TEST_F(SystemdTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournalStream) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "another stream");
    // The certificate file does not exist, so the start fails with 1 and leaves a line to look at.
    EXPECT_EQ(1, Serve({"--tls-cert", dir_.path() + "/none.pem", "--tls-key", dir_.path() + "/none.pem"}, journal));
    const std::string line = torq::test::ReadFile(LogPath());
    // With position 0, rfind matches only at the very start, so the second case fails if a
    // priority stands before the name.
    EXPECT_EQ(line.rfind(journal ? "<3>torq-webapi serve: " : "torq-webapi serve: ", 0), 0u) << line;
  }
}

TEST_F(SystemdTest, TheLoginFrontsLinesReachTheJournalWithTheirOwnPriority) {
  if (access(torq::test::kSocketActivate, X_OK) != 0) GTEST_SKIP() << "no " << torq::test::kSocketActivate;
  SocketActivatedOptions options;
  options.command = {TORQ_WEBAPI_BIN, "serve", "--login", "--module-dir", module_dir_};
  options.env = Environment();
  options.journal_stream = true;
  SocketActivatedServer server(options);
  ASSERT_TRUE(server.started()) << server.Log() << " (the front's account torq-web: scripts/install-pam.sh makes it)";
  http::Client client("127.0.0.1", server.port());
  const http::Result missing = client.Get("/no-such-page");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  server.process().Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(server.process().WaitUntil(Clock::now() + std::chrono::seconds(20), &status));
  // The refusal is the front's line, and the helper hands it on as a warning.
  const std::string& log = server.Log(true);
  EXPECT_NE(log.find("\n<4>torq-webapi: 127.0.0.1 GET /no-such-page 404 "), std::string::npos) << log;
  // A line that got a second priority in front of its own would begin like "<6><4>".
  EXPECT_EQ(log.find("<6><"), std::string::npos) << log;
}

TEST_F(SystemdTest, AWrongSettingStopsTheStartWithOneLineNamingTheFileTheLineAndTheSetting) {
  const std::string config = dir_.path() + "/webapi.conf";
  // 99 is above the limit of 64 and stands on the file's second line, below the comment, hence
  // ":2:" in the message.
  ASSERT_TRUE(torq::test::WriteFile(config, "# settings\nworkers = 99\n"));
  EXPECT_EQ(2, Serve({"--config", config}, true));
  // The whole log is compared, so a second line in it would fail the test as well.
  EXPECT_EQ(torq::test::ReadFile(LogPath()),
            "<3>torq-webapi serve: " + config + ":2: workers: --workers '99' is not a number from 0 to 64\n");
}

}  // namespace
}  // namespace host
}  // namespace torq
