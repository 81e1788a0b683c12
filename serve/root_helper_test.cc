// The root helper as a front taken over by an attacker would speak to it:
// a test program on the other end of the table, with real accounts and
// PAM behind it.
#include "serve/root_helper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "common/fd_io.h"
#include "login/pam_authenticator.h"
#include "serve/frame.h"
#include "serve/serve_child.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

const char kPassword[] = "Tq-helper pass";

// A root helper on a channel of its own, and the test as its front.
class FakeFront {
 public:
  // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one message. Serve blocks
  // until the channel ends and therefore runs in a thread of its own.
  FakeFront(torq::login::Authenticator* authenticator, const RootHelperOptions& options) {
    int ends[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
    front_.Reset(ends[0]);
    helper_end_.Reset(ends[1]);
    // The helper gets a bare descriptor and does not close it; helper_end_ owns it and must stay
    // open as long as the helper lives.
    helper_ = std::make_unique<RootHelper>(helper_end_.get(), authenticator, options);
    serving_ = std::thread([this] { outcome_ = helper_->Serve(); });
  }
  ~FakeFront() {
    // Serve sees the end of the channel and returns OK. Without this the join in Ended would wait
    // forever, as Serve goes on polling while the channel is open.
    shutdown(front_.get(), SHUT_RDWR);
    Ended();
  }

  // Sends one message and blocks for its reply. With a single request outstanding, the next
  // message must be the answer, which the number check confirms. A descriptor the caller did not
  // ask for is closed on return.
  HelperMessage Ask(HelperMessage message, torq::UniqueFd* passed = nullptr) {
    message.request = ++last_request_;
    EXPECT_TRUE(SendHelperMessage(front_.get(), message).ok());
    HelperMessage reply;
    torq::UniqueFd fd;
    EXPECT_TRUE(ReceiveHelperMessage(front_.get(), HelperReader::kFront, &reply, &fd).ok());
    EXPECT_EQ(message.request, reply.request);
    if (passed != nullptr) *passed = std::move(fd);
    return reply;
  }
  HelperMessage LogIn(const std::string& user, const std::string& password) {
    HelperMessage login;
    login.type = HelperMessageType::kLogin;
    login.user = user;
    login.password = torq::login::Secret(password);
    return Ask(std::move(login));
  }
  // Only the grant is sent, never a user: the helper looks up whose login it was.
  HelperMessage StartWorker(uint64_t grant, torq::UniqueFd* socket) {
    HelperMessage start;
    start.type = HelperMessageType::kStartWorker;
    start.grant = grant;
    return Ask(std::move(start), socket);
  }
  // Bypasses the table's encoding. MSG_NOSIGNAL keeps a channel already closed at the other end
  // from killing the test with SIGPIPE.
  void SendRaw(const std::string& bytes) { send(front_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits for the helper's end; what Serve answered.
  torq::Status Ended() {
    // The join comes first: the helper must not be destroyed while Serve uses it, and outcome_ is
    // written by that thread. A second call, as from the destructor, skips the join and returns
    // the same status.
    if (serving_.joinable()) serving_.join();
    // The helper's destructor asks its workers to end, waits up to a second in all, then kills
    // those left.
    helper_.reset();
    return outcome_;
  }

 private:
  torq::UniqueFd front_, helper_end_;
  std::unique_ptr<RootHelper> helper_;
  std::thread serving_;
  torq::Status outcome_;
  uint32_t last_request_ = 0;
};

class RootHelperTest : public e2e::CallTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: real accounts, passwords and PAM";
    CallTest::SetUp();
    ASSERT_TRUE(pam_service_.ok());
    ASSERT_TRUE(ann_.ok() && torq::test::SetPassword(ann_.name(), kPassword));
    ASSERT_TRUE(torq::test::WriteFile(modules_.path() + "/background.so", torq::test::ReadFile(TORQ_BACKGROUND_MODULE)));
    // The worker runs as the test account, not as root, so others need access to the directory its
    // module is loaded from.
    ASSERT_EQ(0, chmod(modules_.path().c_str(), 0755));
    pam_.service = pam_service_.name();
    pam_.helper = TORQ_PAM_CHECK_BIN;
    // The same binary serves twice: the authenticator runs it for password checks, and the helper
    // to open the worker's PAM session.
    options_.session_program = TORQ_PAM_CHECK_BIN;
    options_.pam_service = pam_service_.name();
    options_.worker_program = TORQ_WEBAPI_BIN;
    options_.module_dir = modules_.path();
    options_.worker_settings = {"KEL_TASK_ROOT=" + task_root_};
  }

  // A "list" through a worker's socket: its reply's "success".
  static bool ListsThrough(const torq::UniqueFd& worker, const std::string& user) {
    ChildRequest request;
    request.api = e2e::kApi;
    request.version = 1;
    request.method = "list";
    request.user = user;
    if (!torq::WriteAll(worker.get(), EncodeFrame(EncodeChildRequest(request))).ok()) return false;
    FrameReader reader(1u << 20);
    // Reading a byte at a time takes nothing beyond this reply's frame, so a further call on the
    // same socket starts at its own reply. A closed socket ends the loop early.
    char byte;
    while (reader.state() == FrameReader::State::kMore && read(worker.get(), &byte, 1) == 1) reader.Append(&byte, 1);
    // Only a complete frame is unpacked; its payload has one byte ahead of the JSON, which is cut
    // off.
    return reader.state() == FrameReader::State::kDone &&
           e2e::ParseJson(reader.TakePayload().substr(1))["success"].asBool();
  }

  // True once the other end of the worker's socket is closed: it ended.
  static bool HasGone(const torq::UniqueFd& worker) {
    pollfd fd = {worker.get(), POLLIN, 0};
    char byte;
    // Waits up to 10 seconds. A timeout or a byte that arrives both mean false; only end of file
    // or a read error counts as gone.
    return poll(&fd, 1, 10000) == 1 && read(worker.get(), &byte, 1) <= 0;
  }

  torq::test::TestPamService pam_service_{TORQ_PAM_SERVICE_FILE};
  torq::test::TestUser ann_{"tqhlp"};
  torq::test::TempDir modules_;
  torq::login::PamOptions pam_;
  RootHelperOptions options_;
};

TEST_F(RootHelperTest, AWorkerOnlyForTheRightPasswordOfAnAccountNotRoot) {
  // Declared before the front so that it is destroyed after it: the helper keeps only a pointer.
  torq::login::PamAuthenticator authenticator(pam_);
  // Has to be set before the front is built, since the helper copies its options at that moment.
  options_.denied_users = {"tqdenied"};
  FakeFront front(&authenticator, options_);
  // Root and the malformed name are turned away before PAM, while the wrong password and the
  // unknown name get as far as PAM. All four must give the same reason, so the front cannot tell
  // them apart by it.
  const struct {
    const char* what;
    std::string user, password;
  } refusals[] = {
      {"a wrong password", ann_.name(), "wrong"},
      {"root", "root", kPassword},
      {"a name no account has", "tqnobody-here", kPassword},
      {"a name that is no login name", "../root", kPassword},
  };
  for (const auto& c : refusals) {
    const HelperMessage reply = front.LogIn(c.user, c.password);
    EXPECT_EQ(HelperMessageType::kRefused, reply.type) << c.what;
    EXPECT_EQ(HelperRefusal::kDenied, reply.reason) << c.what;
  }
  torq::UniqueFd worker;
  // No login has been accepted yet, so the helper holds no grants and no number could match.
  EXPECT_EQ(HelperMessageType::kRefused, front.StartWorker(12345, &worker).type) << "a grant never given";
  EXPECT_FALSE(worker.valid());

  const HelperMessage accepted = front.LogIn(ann_.name(), kPassword);
  ASSERT_EQ(HelperMessageType::kLoggedIn, accepted.type);
  ASSERT_EQ(HelperMessageType::kWorker, front.StartWorker(accepted.grant, &worker).type);
  ASSERT_TRUE(worker.valid());
  // Must come before the request for root, which ends this worker.
  EXPECT_TRUE(ListsThrough(worker, ann_.name()));
  // A request of another user makes the worker end, as it always did.
  EXPECT_FALSE(ListsThrough(worker, "root"));
}

TEST_F(RootHelperTest, ADeniedUserIsRefusedEvenWithHerPassword) {
  torq::login::PamAuthenticator authenticator(pam_);
  options_.denied_users = {ann_.name()};
  FakeFront front(&authenticator, options_);
  // The password is right, so only the denied list can be the cause.
  EXPECT_EQ(HelperMessageType::kRefused, front.LogIn(ann_.name(), kPassword).type);
}

// Garbage ends that front and the workers it was given; another front's
// session goes on.
TEST_F(RootHelperTest, AMalformedMessageEndsItsFrontAlone) {
  torq::login::PamAuthenticator authenticator(pam_);
  // Each helper keeps its own grants and workers. The same account can log in through both, as a
  // new login replaces an older grant only within one helper.
  FakeFront steady(&authenticator, options_), broken(&authenticator, options_);
  torq::UniqueFd steady_worker, broken_worker;
  for (auto [front, worker] : {std::make_pair(&steady, &steady_worker), std::make_pair(&broken, &broken_worker)}) {
    const HelperMessage accepted = front->LogIn(ann_.name(), kPassword);
    ASSERT_EQ(HelperMessageType::kLoggedIn, accepted.type);
    ASSERT_EQ(HelperMessageType::kWorker, front->StartWorker(accepted.grant, worker).type);
  }
  // The length is given because the bytes start with NULs, at which a plain C string would end.
  broken.SendRaw(std::string("\0\0\0\x03\x01zz", 7));
  EXPECT_EQ(torq::Status::Code::kCorruption, broken.Ended().code());
  // Ended has already destroyed the helper and its workers, so the socket's other end should be
  // closed.
  EXPECT_TRUE(HasGone(broken_worker));
  EXPECT_TRUE(ListsThrough(steady_worker, ann_.name()));
}

}  // namespace
}  // namespace host
}  // namespace torq
