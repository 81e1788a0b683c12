#include "serve/serve_args.h"

#include <gtest/gtest.h>

namespace TORQ {
namespace {

TEST(ListenAddressTest, ParsesNumericHostsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
    const char* url_host;
  } cases[] = {
      {"127.0.0.1:8631", true, "127.0.0.1", 8631, true, "127.0.0.1"},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true, "127.1.2.3"},
      {"0.0.0.0:80", true, "0.0.0.0", 80, false, "127.0.0.1"},
      {"192.168.1.5:65535", true, "192.168.1.5", 65535, false, "192.168.1.5"},
      {"[::1]:9000", true, "::1", 9000, true, "[::1]"},
      {"[::]:9000", true, "::", 9000, false, "[::1]"},
      {"localhost:80", true, "127.0.0.1", 80, true, "127.0.0.1"},
      {"localhost.evil:80", false, "", 0, false, ""},
      {"127.0.0.1", false, "", 0, false, ""},
      {"127.0.0.1:", false, "", 0, false, ""},
      {"127.0.0.1:65536", false, "", 0, false, ""},
      {"127.0.0.1:-1", false, "", 0, false, ""},
      {"127.0.0.1:+80", false, "", 0, false, ""},
      {"::1:80", false, "", 0, false, ""},
  };
  for (const Case& c : cases) {
    ListenAddress address;
    const torq::Status s = ParseListenAddress(c.text, &address);
    ASSERT_EQ(c.ok, s.ok()) << c.text << ": " << s.message();
    if (!c.ok) continue;
    EXPECT_EQ(c.host, address.host) << c.text;
    EXPECT_EQ(c.port, address.port) << c.text;
    EXPECT_EQ(c.loopback, address.IsLoopback()) << c.text;
    EXPECT_EQ(c.url_host, address.UrlHost()) << c.text;
  }
}

TEST(ServeArgsTest, DefaultsToLoopback) {
  ServeArgs args;
  ASSERT_TRUE(ParseServeArgs({}, &args).ok());
  EXPECT_EQ("127.0.0.1", args.listen.host);
  EXPECT_EQ(8631, args.listen.port);
  EXPECT_TRUE(args.listen.IsLoopback());
  EXPECT_FALSE(args.user.has_value());
  EXPECT_EQ(10, args.request_timeout_seconds);
  EXPECT_EQ(8, args.workers_per_user);
}

TEST(ServeArgsTest, ReadsEveryOption) {
  ServeArgs args;
  ASSERT_TRUE(ParseServeArgs({"--listen", "127.0.0.1:0", "--user", "alice", "--module-dir", "/m",
                              "--request-timeout", "3", "--server-name", "nas.local", "--new-token",
                              "--server-name", "nas", "--access-log", "--workers", "0"},
                             &args)
                  .ok());
  EXPECT_EQ(0, args.listen.port);
  EXPECT_EQ("alice", *args.user);
  EXPECT_EQ("/m", *args.module_dir);
  EXPECT_EQ(3, args.request_timeout_seconds);
  EXPECT_EQ((std::vector<std::string>{"nas.local", "nas"}), args.server_names);
  EXPECT_TRUE(args.new_token);
  EXPECT_TRUE(args.access_log);
  EXPECT_EQ(0, args.workers_per_user);
}

TEST(ServeArgsTest, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen"},
      {"--user", ""},
      {"--user", "a", "--user", "b"},
      {"--request-timeout", "0"},
      {"--request-timeout", "ten"},
      {"--workers", "-1"},
      {"--workers", "65"},
      {"--workers", "many"},
      {"--port", "80"},
      {"--server-name", "nas:80"},
      {"--server-name", "a b"},
      {"--server-name", ""},
      {"call"},
  };
  for (const auto& words : bad) {
    ServeArgs args;
    EXPECT_FALSE(ParseServeArgs(words, &args).ok()) << words[0];
  }
}

TEST(ServedUrlTest, ReadsThePrintedAddress) {
  int port = 0;
  std::string token;
  ASSERT_TRUE(ParseServedUrl("http://127.0.0.1:8631/?token=0e37cfc2e496c6bfc0dd9e79f0431b4b\n", &port, &token));
  EXPECT_EQ(port, 8631);
  EXPECT_EQ(token, "0e37cfc2e496c6bfc0dd9e79f0431b4b");
  ASSERT_TRUE(ParseServedUrl("http://[::1]:9/?token=ab", &port, &token));
  EXPECT_EQ(port, 9);
  for (const char* other : {"", "torq-webapi: cannot start", "https://127.0.0.1:1/?token=ab",
                            "http://127.0.0.1/?token=ab", "http://127.0.0.1:x/?token=ab",
                            "http://127.0.0.1:1/?token=", "http://127.0.0.1:1/?token=AB"}) {
    EXPECT_FALSE(ParseServedUrl(other, &port, &token)) << other;
  }
}

}  // namespace
}  // namespace TORQ
