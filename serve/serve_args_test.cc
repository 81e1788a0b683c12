/*
 * Exercises the parsing of serve's command line through ParseListenAddress and ParseServeArgs,
 * with no socket opened. Accepted input is compared field by field, while refused input is checked
 * only for failing, not for its message. Tables of cases get a fresh struct per row, which matters
 * because list options append and a failed parse can leave fields set.
 */
#include "serve/serve_args.h"

#include <gtest/gtest.h>

namespace torq {
namespace host {
namespace {

TEST(ListenAddressTest, ParsesNumericHostsAndPorts) {
  // The fields after `ok` count only in accepted rows; refused ones fill them with placeholders.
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
    // ASSERT ends the whole test at the first row whose outcome is wrong, so the rows after it do
    // not run; the EXPECTs below let the loop go on.
    ASSERT_EQ(c.ok, s.ok()) << c.text << ": " << s.message();
    if (!c.ok) continue;
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(c.host, address.host) << c.text;
    EXPECT_EQ(c.port, address.port) << c.text;
    EXPECT_EQ(c.loopback, address.IsLoopback()) << c.text;
    EXPECT_EQ(c.url_host, address.UrlHost()) << c.text;
  }
}

// An empty command line is valid. The 10 and 8 are written out rather than taken from the kDefault
// constants, so changing a default fails here until the test is changed as well.
TEST(ServeArgsTest, DefaultsToLoopback) {
  ServeArgs args;
  ASSERT_TRUE(ParseServeArgs({}, &args).ok());
  EXPECT_EQ("127.0.0.1", args.listen.host);
  EXPECT_EQ(8631, args.listen.port);
  EXPECT_TRUE(args.listen.IsLoopback());
  EXPECT_FALSE(args.listen_named);
  EXPECT_FALSE(args.user.has_value());
  EXPECT_EQ(10, args.request_timeout_seconds);
  EXPECT_EQ(8, args.workers_per_user);
  EXPECT_EQ(0u, args.worker_memory_mib) << "sized by the machine";
}

// Takes the lowest accepted values for the port and --workers, both 0, and splits the two
// --server-name options with another one to show that the list keeps their order.
TEST(ServeArgsTest, ReadsEveryOption) {
  ServeArgs args;
  ASSERT_TRUE(ParseServeArgs({"--listen", "127.0.0.1:0", "--user", "alice", "--module-dir", "/m",
                              "--request-timeout", "3", "--server-name", "nas.local", "--new-token",
                              "--server-name", "nas", "--access-log", "--workers", "0", "--worker-memory", "512"},
                             &args)
                  .ok());
  EXPECT_EQ(0, args.listen.port);
  EXPECT_TRUE(args.listen_named);
  EXPECT_EQ("alice", *args.user);
  EXPECT_EQ("/m", *args.module_dir);
  EXPECT_EQ(3, args.request_timeout_seconds);
  EXPECT_EQ((std::vector<std::string>{"nas.local", "nas"}), args.server_names);
  EXPECT_TRUE(args.new_token);
  EXPECT_TRUE(args.access_log);
  EXPECT_EQ(0, args.workers_per_user);
  EXPECT_EQ(512u, args.worker_memory_mib);
}

// Has rows just outside a range, such as 65 workers where kMaxWorkersPerUser is 64, as well as a
// missing value, a repeated option, an unknown one and a plain word, which Operands::kNone rules
// out.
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
      {"--worker-memory", "0"},
      {"--worker-memory", "1.5"},
      {"--port", "80"},
      {"--server-name", "nas:80"},
      {"--server-name", "a b"},
      {"--server-name", ""},
      {"call"},
  };
  for (const auto& words : bad) {
    ServeArgs args;
    // Printing words[0] needs rows of at least one word, so an empty command line cannot be added
    // to this table.
    EXPECT_FALSE(ParseServeArgs(words, &args).ok()) << words[0];
  }
}

// The first checks look at an untouched ServeArgs, before parsing, to pin down the defaults of the
// login fields.
TEST(ServeArgsTest, ReadsTheLoginOptions) {
  ServeArgs args;
  EXPECT_FALSE(args.login);
  EXPECT_EQ("torq-web", args.front_user);
  EXPECT_EQ(std::vector<std::string>{"root"}, args.denied_users);
  EXPECT_FALSE(args.session_idle_seconds.has_value()) << "the session table's default holds";
  EXPECT_FALSE(args.pam_service.has_value());
  ASSERT_TRUE(ParseServeArgs({"--login", "--deny-user", "guest", "--session-idle", "60", "--pam-service",
                              "torq-test", "--tls-cert", "/c.pem", "--tls-key", "/k.pem", "--deny-user", "ftp",
                              "--front-user", "nas-web"},
                             &args)
                  .ok());
  EXPECT_TRUE(args.login);
  // "root" stays first because --deny-user appends to the default list instead of replacing it.
  EXPECT_EQ((std::vector<std::string>{"root", "guest", "ftp"}), args.denied_users);
  // Compared with the optional itself: an unset one is simply unequal, and nothing is
  // dereferenced.
  EXPECT_EQ(60, args.session_idle_seconds);
  EXPECT_EQ("torq-test", args.pam_service);
  EXPECT_EQ("nas-web", args.front_user);
  EXPECT_EQ("/c.pem", *args.tls_cert);
  EXPECT_EQ("/k.pem", *args.tls_key);

  // Rows without --login fail in CheckServeArgs although their values are good, as do a lone TLS
  // file and --login with --user. The others fail on the value itself: 43201 is one second past
  // the limit.
  const std::vector<std::vector<std::string>> bad = {
      {"--login", "--user", "alice"},
      {"--deny-user", "guest"},
      {"--session-idle", "60"},
      {"--login", "--session-idle", "0"},
      {"--login", "--session-idle", "43201"},
      {"--login", "--deny-user", ""},
      {"--login", "--pam-service", "../shadow"},
      {"--login", "--pam-service", "-x"},
      {"--front-user", "nas-web"},
      {"--login", "--front-user", "../root"},
      {"--login", "--front-user", "-x"},
      {"--login", "--tls-cert", "/c.pem"},
      {"--tls-key", "/k.pem"},
  };
  for (const auto& words : bad) {
    ServeArgs refused;
    // The message reads words[1], so a row here needs at least two words.
    EXPECT_FALSE(ParseServeArgs(words, &refused).ok()) << words[0] << " " << words[1];
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
