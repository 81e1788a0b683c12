/*
 * Runs the helper table over a real SOCK_SEQPACKET socket pair. One test sends messages with
 * SendHelperMessage and reads them back; another builds raw packets with Packet and Text and sends
 * them with sendmsg, so that lengths, types and descriptors can be wrong at will; the last closes
 * one end. Each malformed case gets its own Channel, so nothing left in a socket reaches the next.
 */
#include "serve/helper_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace torq {
namespace host {
namespace {

struct Channel {
  Channel() {
    int ends[2];
    ok = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
    front.Reset(ends[0]);
    helper.Reset(ends[1]);
  }
  bool ok;
  torq::UniqueFd front, helper;
};

TEST(HelperTableTest, EachMessageArrivesAsSentWithItsDescriptor) {
  Channel channel;
  ASSERT_TRUE(channel.ok);
  HelperMessage login;
  login.type = HelperMessageType::kLogin;
  login.request = 7;
  login.user = "ann";
  login.peer = "192.0.2.1";
  // A password exactly at the bound has to pass; its length, 1024, also needs the high byte of the
  // length field.
  login.password = torq::login::Secret(std::string(kMaxHelperPasswordBytes, 'p'));
  ASSERT_TRUE(SendHelperMessage(channel.front.get(), login).ok());
  HelperMessage got;
  torq::UniqueFd passed;
  ASSERT_TRUE(ReceiveHelperMessage(channel.helper.get(), HelperReader::kHelper, &got, &passed).ok());
  EXPECT_EQ(HelperMessageType::kLogin, got.type);
  EXPECT_EQ(7u, got.request);
  EXPECT_EQ("ann", got.user);
  EXPECT_EQ("192.0.2.1", got.peer);
  EXPECT_EQ(login.password.view(), got.password.view());
  EXPECT_FALSE(passed.valid());

  HelperMessage worker;
  worker.type = HelperMessageType::kWorker;
  worker.request = 8;
  // Eight different bytes, so a lost or truncated one would show.
  worker.worker = 0x0102030405060708;
  worker.pid = 4242;
  // The kernel gives the receiver a descriptor of its own, so the test's stdin stays open when
  // `passed` closes.
  ASSERT_TRUE(SendHelperMessage(channel.helper.get(), worker, STDIN_FILENO).ok());
  ASSERT_TRUE(ReceiveHelperMessage(channel.front.get(), HelperReader::kFront, &got, &passed).ok());
  EXPECT_EQ(HelperMessageType::kWorker, got.type);
  EXPECT_EQ(8u, got.request);
  EXPECT_EQ(worker.worker, got.worker);
  EXPECT_EQ(4242u, got.pid);
  EXPECT_TRUE(passed.valid());
}

// The prefix counts the body but not itself: a 13-byte body gets 0, 0, 0, 13. A nonzero
// `length_adjust` makes the prefix disagree with the body.
std::string Packet(const std::string& body, int length_adjust = 0) {
  const size_t length = body.size() + length_adjust;
  std::string packet = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length)};
  return packet + body;
}

// Matches PutText: "ann" becomes 0, 3, 'a', 'n', 'n'.
std::string Text(const std::string& text) {
  return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size())} + text;
}

// Request number 1; the explicit 4 keeps the leading NUL bytes, at which a plain C string would
// stop.
const std::string kRequest("\0\0\0\1", 4);

TEST(HelperTableTest, AnythingOffTheTableIsMalformed) {
  // The leading \1 and \2 are kLogin and kStartWorker, while \x10 is 16, kLoggedIn, which only the
  // front reads. The noise fails because its first four bytes do not say 3, the count of those
  // that follow. The last packet is 4 + 1 + 4 + 2048 = 2057 bytes, longer than the receive buffer,
  // and fails as truncated.
  const struct {
    const char* what;
    std::string packet;
    bool with_descriptor = false;
  } cases[] = {
      {"nothing but noise", "garbage"},
      {"a length that is not the packet's", Packet("\1" + kRequest + Text("a") + Text("") + Text("p"), 1)},
      {"an unknown type", Packet("\x63" + kRequest)},
      {"a type the helper sends", Packet("\x10" + kRequest + std::string(8, '\1'))},
      {"a user past its bound", Packet("\1" + kRequest + Text(std::string(65, 'a')) + Text("") + Text("p"))},
      {"a field cut short", Packet("\1" + kRequest + Text("ann"))},
      {"bytes after the last field", Packet("\2" + kRequest + std::string(8, '\1') + "x")},
      {"a descriptor on a login", Packet("\1" + kRequest + Text("a") + Text("") + Text("p")), true},
      {"a packet past the largest", Packet("\1" + kRequest + std::string(kMaxHelperPacketBytes, 'x'))},
  };
  for (const auto& c : cases) {
    Channel channel;
    ASSERT_TRUE(channel.ok);
    iovec part{const_cast<char*>(c.packet.data()), c.packet.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The login in this case is otherwise well formed, so only the descriptor count can refuse it.
    if (c.with_descriptor) {
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = STDIN_FILENO;
      memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    }
    ASSERT_EQ(static_cast<ssize_t>(c.packet.size()), sendmsg(channel.front.get(), &header, 0)) << c.what;
    HelperMessage got;
    torq::UniqueFd passed;
    const torq::Status s = ReceiveHelperMessage(channel.helper.get(), HelperReader::kHelper, &got, &passed);
    EXPECT_EQ(torq::Status::Code::kCorruption, s.code()) << c.what << ": " << s.ToString();
    EXPECT_FALSE(passed.valid()) << c.what;
  }
}

TEST(HelperTableTest, TheEndOfTheChannelIsNotFound) {
  Channel channel;
  ASSERT_TRUE(channel.ok);
  // Closing the peer makes recvmsg return 0, which is reported apart from a socket failure.
  channel.front.Reset();
  HelperMessage got;
  torq::UniqueFd passed;
  EXPECT_EQ(torq::Status::Code::kNotFound,
            ReceiveHelperMessage(channel.helper.get(), HelperReader::kHelper, &got, &passed).code());
}

}  // namespace
}  // namespace host
}  // namespace torq
