// The server under clients that hold it on purpose: slow ones, floods of
// header lines, pipelined requests, more connections than it takes. Each
// client is a plain socket, so that it can misbehave as it likes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/e2e_support.h"
#include "testsupport/proc_view.h"
#include "testsupport/raw_http.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using torq::UniqueFd;

const char kTestApi[] = "Test.Serve";

using torq::test::ConnectLoopback;
using torq::test::ReceiveUntil;
using torq::test::SendText;

UniqueFd Connect(int port) { return ConnectLoopback(port); }

std::string Post(int port, const std::string& token, const std::string& text, bool close = false) {
  return torq::test::WebApiPost(port, token, std::string("api=") + kTestApi + "&version=1&method=echo&text=" + text,
                                close);
}

class HttpLimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "serve as root needs root";
    rlimit files{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    module_dir_ = dir_.path() + "/modules";
    std::filesystem::create_directory(module_dir_);
    std::filesystem::copy_file(TORQ_SERVE_TEST_MODULE, module_dir_ + "/serve_test.so");
    e2e::ServeOptions options;
    options.user = "root";
    options.env = {"KEL_TASK_ROOT=" + dir_.path() + "/tasks", "TORQ_TOKEN_DIR=" + dir_.path() + "/tokens",
                   "PATH=/usr/bin:/bin"};
    options.module_dir = module_dir_;
    options.log_path = dir_.path() + "/serve.log";
    server_ = std::make_unique<e2e::ServeProcess>(options);
    ASSERT_TRUE(server_->started());
  }

  // A well-behaved client's request is answered. How fast is torq-bench's
  // figure ("hostile"), not a limit here.
  void ExpectProbeAnswered(const std::string& when) {
    UniqueFd probe = Connect(server_->port());
    ASSERT_TRUE(probe.valid()) << when;
    ASSERT_TRUE(SendText(probe.get(), Post(server_->port(), server_->token(), "probe", true))) << when;
    const std::string reply = ReceiveUntil(probe.get(), std::chrono::seconds(30), "\"probe\"");
    EXPECT_NE(std::string::npos, reply.find("HTTP/1.1 200")) << when << ": " << reply;
  }

  // The connections the server holds open, from /proc.
  // Its network sockets: the listening one and its connections, not the
  // sockets of its workers.
  size_t ServerSockets() const { return torq::test::NetworkDescriptors(server_->pid()).size(); }

  // The status of a request sent by a process of `uid`, or what went wrong.
  std::string ProbeAs(uid_t uid) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      std::string status = "no reply";
      if (setresuid(uid, uid, uid) == 0) {
        UniqueFd probe = Connect(server_->port());
        SendText(probe.get(), Post(server_->port(), server_->token(), "probe", true));
        const std::string reply = ReceiveUntil(probe.get(), std::chrono::seconds(5), "<");
        if (reply.rfind("HTTP/1.1 ", 0) == 0) status = reply.substr(9, 3);
      }
      (void)!write(pipe_fds[1], status.data(), status.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    UniqueFd from_child(pipe_fds[0]);
    std::string status;
    char buffer[64];
    for (ssize_t n; (n = read(from_child.get(), buffer, sizeof(buffer))) > 0;) status.append(buffer, n);
    waitpid(child, nullptr, 0);
    return status;
  }

  torq::test::TempDir dir_;
  std::string module_dir_;
  std::unique_ptr<e2e::ServeProcess> server_;
};

TEST_F(HttpLimitsTest, PipelinedRequestsAreAnsweredInOrder) {
  UniqueFd client = Connect(server_->port());
  ASSERT_TRUE(client.valid());
  const std::string three = Post(server_->port(), server_->token(), "first") +
                            Post(server_->port(), server_->token(), "second") +
                            Post(server_->port(), server_->token(), "third");
  ASSERT_TRUE(SendText(client.get(), three));
  const std::string replies = ReceiveUntil(client.get(), std::chrono::seconds(10), "HTTP/1.1 200", 3);
  const size_t first = replies.find("\"first\""), second = replies.find("\"second\""), third = replies.find("\"third\"");
  ASSERT_NE(std::string::npos, third) << replies;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// Slow clients hold a connection each, not the server; one that trickles
// past the request deadline is closed, and an idle one after its timeout.
TEST_F(HttpLimitsTest, SlowClientsHoldNoOneElseUp) {
  constexpr int kSlow = 300;
  std::vector<UniqueFd> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Connect(server_->port()));
    ASSERT_TRUE(slow.back().valid());
    ASSERT_TRUE(SendText(slow.back().get(), "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  UniqueFd idle = Connect(server_->port());
  const Clock::time_point start = Clock::now();
  // Every slow client trickles a byte a round, paced by a probe that comes
  // through each round, until the server cuts the first one off: the whole
  // head is due within 10 s of the start.
  bool idle_closed = false;
  const bool cut_off = torq::test::WaitUntil([&] {
    for (UniqueFd& fd : slow) SendText(fd.get(), "X");
    ExpectProbeAnswered("during the slow clients");
    if (!idle_closed) idle_closed = ReceiveUntil(idle.get(), std::chrono::milliseconds(10)) == "<closed>";
    return ReceiveUntil(slow.front().get(), std::chrono::milliseconds(500), "<").find("<") != std::string::npos;
  }, std::chrono::seconds(60));
  EXPECT_TRUE(cut_off) << "a trickling client kept its connection past the deadline";
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(9)) << "cut off long before its deadline";
  EXPECT_TRUE(idle_closed || torq::test::WaitUntil([&] {
    return ReceiveUntil(idle.get(), std::chrono::milliseconds(100)) == "<closed>";
  })) << "an idle connection stayed open";
  ExpectProbeAnswered("after the slow clients");
}

// A head past the connection's memory is answered and closed, and the
// memory is the server's again.
TEST_F(HttpLimitsTest, AFloodOfHeaderLinesIsRefusedInBoundedMemory) {
  constexpr int kFlooders = 4;
  std::vector<std::thread> flooders;
  std::vector<std::string> answers(kFlooders);
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([this, i, &answers] {
      UniqueFd fd = Connect(server_->port());
      std::string chunk = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
      for (int line = 0; line < 1000; ++line) chunk += "X-" + std::to_string(line) + ": v\r\n";
      for (int round = 0; round < 1000 && SendText(fd.get(), chunk); ++round) {
        chunk = std::string(chunk.begin() + chunk.find("X-"), chunk.end());
      }
      answers[i] = ReceiveUntil(fd.get(), std::chrono::seconds(5), "<");
    });
  }
  for (std::thread& flooder : flooders) flooder.join();
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer.find("HTTP/1.1 431") == 0 || answer.find("HTTP/1.1 400") == 0 || answer == "<reset>" ||
                answer == "<closed>")
        << answer.substr(0, 200);
  }
  EXPECT_LT(torq::test::ResidentKiB(server_->pid()), 64 * 1024);
  ExpectProbeAnswered("after the flood");
}

// One person holding every connection she may, from addresses all over
// 127/8, is still one person: her next connection is closed at once, and
// another local user's request is answered meanwhile.
TEST_F(HttpLimitsTest, APersonPastHerShareOfConnectionsCrowdsNoOneOut) {
  const size_t own_sockets = ServerSockets();
  std::vector<UniqueFd> held;
  for (int i = 0; i < 1536; ++i) {
    held.push_back(ConnectLoopback(server_->port(), "127.0." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200)));
    ASSERT_TRUE(held.back().valid()) << i;
  }
  // Every one of them is open on the server before the next comes.
  EXPECT_TRUE(torq::test::WaitUntil([&] { return ServerSockets() >= own_sockets + held.size(); }));
  UniqueFd extra = ConnectLoopback(server_->port(), "127.99.0.1");
  ASSERT_TRUE(extra.valid());
  SendText(extra.get(), Post(server_->port(), server_->token(), "extra"));
  const std::string refused = ReceiveUntil(extra.get(), std::chrono::seconds(5), "<");
  EXPECT_TRUE(refused == "<closed>" || refused == "<reset>") << refused.substr(0, 200);
  EXPECT_EQ("200", ProbeAs(65534));
  held.clear();
  extra = UniqueFd();
  EXPECT_TRUE(torq::test::WaitUntil([&] { return ServerSockets() <= own_sockets; }));
  ExpectProbeAnswered("once the connections closed");
}

}  // namespace
}  // namespace host
}  // namespace torq
