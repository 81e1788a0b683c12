/*
 * Runs settings files through the steps that serve uses: parse the command line, read the file,
 * apply what the command line left open, check the whole. The tests cover which source wins, the
 * exact start of error messages, and files that are refused before any line is read. Each test
 * writes its file into its own temporary directory.
 */
#include "serve/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace torq {
namespace host {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  // Writes `text` as the settings file and reads it over the command line
  // `words`, as serve does.
  torq::Status Read(const std::string& text, const std::vector<std::string>& words, ServeArgs* args) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path_) << text;
    std::set<std::string> named;
    torq::Status s = ReadServeOptions(words, args, &named);
    if (!s.ok()) return s;
    std::vector<ConfigSetting> settings;
    s = ReadConfigFile(path_, &settings);
    if (!s.ok()) return s;
    s = ApplyConfigSettings(path_, settings, named, args);
    if (!s.ok()) return s;
    // The check comes last because options that depend on each other may come from different
    // sources; the merged result is what must be consistent.
    return CheckServeArgs(*args, named);
  }

  // Must stay declared before path_, whose initializer uses it: members are initialized in order
  // of declaration.
  torq::test::TempDir dir_;
  const std::string path_ = dir_.path() + "/webapi.conf";
};

TEST_F(ConfigFileTest, ReadsEverySettingAndTheCommandLineOverridesIt) {
  const std::string text =
      "# the service's settings\n"
      "\n"
      "listen = 192.168.1.5:8443\n"
      "  tls-cert=/etc/torq/cert.pem  \n"
      "tls-key = /etc/torq/key with blank.pem\n"
      "server-name = nas.local\n"
      "server-name = nas\n"
      "deny-user = guest\n"
      "session-idle = 600\n"
      "workers = 3\n";
  ServeArgs file_only;
  ASSERT_TRUE(Read(text, {"--login"}, &file_only).ok());
  EXPECT_EQ(file_only.listen.host, "192.168.1.5");
  EXPECT_EQ(file_only.listen.port, 8443);
  EXPECT_TRUE(file_only.listen_named);
  EXPECT_EQ(file_only.tls_cert, "/etc/torq/cert.pem");
  EXPECT_EQ(file_only.tls_key, "/etc/torq/key with blank.pem");
  EXPECT_EQ(file_only.server_names, (std::vector<std::string>{"nas.local", "nas"}));
  // "root" is in the list without being in the file: a deny-user line adds to the denied users and
  // does not replace them.
  EXPECT_EQ(file_only.denied_users, (std::vector<std::string>{"root", "guest"}));
  EXPECT_EQ(file_only.session_idle_seconds, 600);
  EXPECT_EQ(file_only.workers_per_user, 3);

  ServeArgs overridden;
  ASSERT_TRUE(Read(text, {"--login", "--listen", "127.0.0.1:9000", "--server-name", "box", "--workers", "0"},
                   &overridden)
                  .ok());
  EXPECT_EQ(overridden.listen.host, "127.0.0.1");
  EXPECT_EQ(overridden.listen.port, 9000);
  // One --server-name drops both of the file's server-name lines; the lists are not merged.
  EXPECT_EQ(overridden.server_names, std::vector<std::string>{"box"});
  EXPECT_EQ(overridden.workers_per_user, 0);
  EXPECT_EQ(overridden.tls_cert, "/etc/torq/cert.pem");
}

// session-idle and deny-user have no use without --login, yet in the file they are no error, so
// one file can serve both kinds of server.
TEST_F(ConfigFileTest, ATokenServerTakesTheSharedSettingsAndPassesOverTheLoginOnes) {
  ServeArgs args;
  ASSERT_TRUE(Read("session-idle = 60\ndeny-user = guest\nworkers = 2\n", {"--user", "alice"}, &args).ok());
  EXPECT_EQ(args.workers_per_user, 2);
}

TEST_F(ConfigFileTest, ABadSettingIsNamedWithItsFileAndLine) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"# fine\nworkers = 99\n", ":2: workers: --workers '99' is not a number from 0 to 64"},
      {"listen = nas:80\n", ":1: listen: "},
      {"\n\nsession-idle = 0\n", ":3: session-idle: "},
      {"server-name = a/b\n", ":1: server-name: "},
      {"workers 4\n", ":1: 'workers 4' is no NAME = VALUE setting"},
      {"user = alice\n", ":1: no such setting 'user'"},
      {"--listen = 127.0.0.1:1\n", ":1: no such setting '--listen'"},
      {"tls-key =\n", ":1: tls-key: no value"},
      {"listen = 127.0.0.1:1\nlisten = 127.0.0.1:2\n", ":2: listen: set before, at line 1"},
      {"server-name = a\x1b[2Jb\r\n", ":1: server-name: --server-name 'a\\x1B[2Jb' is not a host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServeArgs args;
    const torq::Status s = Read(c.text, {"--login"}, &args);
    ASSERT_FALSE(s.ok());
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(s.message().rfind(path_ + c.message, 0), 0u) << s.message();
    EXPECT_EQ(s.message().find('\n'), std::string::npos);
  }
}

// The key comes from the file and the certificate from the command line; either one alone is
// refused.
TEST_F(ConfigFileTest, TheTlsFilesGoTogetherWhereverEachIsSet) {
  ServeArgs args;
  EXPECT_TRUE(Read("tls-key = /k.pem\n", {"--login", "--tls-cert", "/c.pem"}, &args).ok());
  ServeArgs alone;
  EXPECT_FALSE(Read("tls-key = /k.pem\n", {"--login"}, &alone).ok());
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsAnError) {
  std::vector<ConfigSetting> settings;
  const torq::Status s = ReadConfigFile(dir_.path() + "/missing.conf", &settings);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("missing.conf"), std::string::npos);
}

TEST_F(ConfigFileTest, AFileOthersMayWriteIsNotRead) {
  std::ofstream(path_) << "workers = 1\n";
  // Set explicitly, since the mode of a newly created file depends on the umask.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  std::vector<ConfigSetting> settings;
  const torq::Status s = ReadConfigFile(path_, &settings);
  EXPECT_EQ(s.code(), torq::Status::Code::kPermissionDenied) << s.ToString();
  EXPECT_TRUE(settings.empty());
  // Only the mode changes between the two reads, which shows that it was the cause of the refusal.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  EXPECT_TRUE(ReadConfigFile(path_, &settings).ok());
}

}  // namespace
}  // namespace host
}  // namespace torq
