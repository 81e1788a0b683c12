// The Debian package that scripts/package.sh builds, installed on this
// machine as an administrator installs it: where its files go, what its
// units start, and what removing it, purging it and installing it again
// leave behind. Needs root; each test installs the package and purges it.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/http_client.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/socket_activated_server.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace {

namespace http = ::torq::test::http;
using torq::test::RunOptions;
using torq::test::RunResult;

// Drives the built .deb through dpkg and checks the outcome from outside, through exit codes,
// printed text, file metadata and HTTP replies. The fixture checks for root and a package file,
// takes a machine-wide lock, and skips if the package is already installed. A test that needs the
// installation then creates an InstalledPackage, whose lifetime is the installation's. The server
// tests add an Account, create tasks as that user with kel-task, start the command read from the
// installed service unit, log in and compare task ids. Locals are destroyed in reverse order, so
// the purge comes last and still under the fixture's lock.
const char kPamFile[] = "/etc/pam.d/torq-webapi";
const char kConfigFile[] = "/etc/torq/webapi.conf";
const char kServiceUnit[] = "/lib/systemd/system/torq-webapi.service";
const char kSocketUnit[] = "/lib/systemd/system/torq-webapi.socket";
const char kPassword[] = "Tq-pkg pass 7";
const char kCopyApi[] = "TORQ.Brackenmoor.CopyMove";

// Runs a program found in PATH, as an administrator's shell would.
RunResult RunFromPath(const std::vector<std::string>& words, const std::optional<test::Identity>& identity = std::nullopt) {
  // Going through env lets PATH below decide which program runs, so a missing or misplaced binary
  // shows up as a failed command.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), words.begin(), words.end());
  RunOptions options;
  // LC_ALL=C keeps the text that the tests compare in one language, and the wide MANWIDTH makes it
  // less likely that man breaks a line inside an option name, which Options() must find whole. The
  // noninteractive frontend keeps debconf from waiting for an answer.
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "MANWIDTH=200", "DEBIAN_FRONTEND=noninteractive"};
  return test::RunProgram(test::AsIdentity(identity, argv), options);
}

std::string Report(const RunResult& result) { return result.out + result.err; }

// Text that does not parse comes back as a JSON string holding that text, not as an object, so the
// result's type tells the two apart.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) return Json::Value("not JSON: " + text);
  return value;
}

// Returns an empty string when the directory is missing or has no match, because the error code
// overload yields an end iterator instead of throwing. SetUp() rejects that case before a test
// body runs.
std::string PackageFile() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TORQ_PACKAGE_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    // The underscore ends the package name in a .deb file name, so torq-webapi_1.0_amd64.deb
    // matches and torq-webapi-dbgsym_1.0_amd64.deb does not.
    if (name.rfind("torq-webapi_", 0) == 0 && entry.path().extension() == ".deb") return entry.path().string();
  }
  return "";
}

// Gives dpkg's three status words, such as "install ok installed", or "deinstall ok config-files"
// after a removal that kept the conffiles. For a package dpkg does not know, the complaint goes to
// stderr and this is empty.
std::string PackageStatus() { return RunFromPath({"dpkg-query", "-W", "-f=${Status}", "torq-webapi"}).out; }

// The package installed for the test's length, then purged. A PAM file
// that the tree's scripts/install-pam.sh put there is set aside, since
// dpkg would ask about a conffile it does not know, and put back after.
class InstalledPackage {
 public:
  // A constructor cannot use gtest's fatal assertions, so the result of dpkg is only stored here.
  // Each test that creates the object must check ok() before it relies on the installed files.
  InstalledPackage() {
    if (access(kPamFile, F_OK) == 0) {
      saved_pam_file_ = test::ReadFile(kPamFile);
      unlink(kPamFile);
    }
    install_ = RunFromPath({"dpkg", "-i", PackageFile()});
  }
  ~InstalledPackage() {
    // A purge that fails leaves the machine changed for everyone: say so.
    const RunResult purged = RunFromPath({"dpkg", "--purge", "torq-webapi"});
    EXPECT_EQ(purged.exit_code, 0) << "the package stays installed: " << Report(purged);
    // This has to follow the purge, which deletes the PAM file as one of the package's conffiles
    // and would take the restored copy with it.
    if (saved_pam_file_.has_value() && test::WriteFile(kPamFile, *saved_pam_file_)) chmod(kPamFile, 0644);
  }
  InstalledPackage(const InstalledPackage&) = delete;
  InstalledPackage& operator=(const InstalledPackage&) = delete;

  bool ok() const { return install_.exit_code == 0; }
  std::string report() const { return Report(install_); }

 private:
  std::optional<std::string> saved_pam_file_;
  RunResult install_;
};

// A skip or a failed assertion in SetUp() keeps the test body from running, so nothing is
// installed or purged unless every check here has passed.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    ASSERT_FALSE(PackageFile().empty()) << "no package in " << TORQ_PACKAGE_DIR << " (scripts/package.sh builds it)";
    // Runs of other build trees on this machine install the package too:
    // one test at a time, machine-wide, in a directory only root may write.
    machine_lock_.Reset(open(kMachineLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    ASSERT_TRUE(machine_lock_.valid()) << kMachineLock;
    // Blocks until another run lets go. The lock belongs to the open descriptor, so it ends when
    // machine_lock_ closes it or the process dies, and the file itself can stay behind.
    ASSERT_EQ(flock(machine_lock_.get(), LOCK_EX), 0);
    // Asked only with the lock held: earlier, a package that another test run had installed for a
    // moment would look like the machine's own and cause a skip.
    if (PackageStatus().find("installed") != std::string::npos) {
      GTEST_SKIP() << "torq-webapi is installed on this machine; these tests would remove it";
    }
  }

 private:
  static constexpr char kMachineLock[] = "/run/torq-package-test.lock";
  UniqueFd machine_lock_;  // held until the test's package is purged
};

// A user with a home and kPassword, as an administrator would make one.
struct Account {
  // home_parent must stay declared before user: its path goes into the user's options, and in the
  // reverse order of destruction the directory outlives the user whose home lies in it.
  Account() : home_parent(), user("tqpkg", Options(home_parent.path())) {
    ok = user.ok() && test::SetPassword(user.name(), kPassword);
  }
  static test::TestUserOptions Options(const std::string& parent) {
    // The home lies below this directory, so the new user needs search permission on it to reach
    // her own files.
    chmod(parent.c_str(), 0755);
    test::TestUserOptions options;
    options.home = parent + "/home";
    return options;
  }
  test::TempDir home_parent;
  test::TestUser user;
  bool ok = false;
};

// A session of the login server.
struct Session {
  std::string cookie;
  std::string csrf_token;
  http::Headers Headers() const { return {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", csrf_token}}; }
};

// Adds a failure and returns an empty session when the login is refused, since a function that
// returns a value cannot use ASSERT macros. The test then goes on, and its later calls carry an
// empty cookie and token.
Session LogIn(http::Client* client, const std::string& user) {
  const http::Result reply = client->Post("/login", {}, http::Params{{"username", user}, {"password", kPassword}});
  Session session;
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "login refused: " << (reply ? reply->body : reply.error());
    return session;
  }
  const std::string set_cookie = reply->get_header_value("Set-Cookie");
  const std::string prefix = "torq_session=";
  // For "torq_session=abc; Path=/" the prefix is 13 long and the semicolon is at 16, which leaves
  // 3 characters, "abc". Without a semicolon the count is huge and substr stops at the end of the
  // string.
  if (set_cookie.rfind(prefix, 0) == 0) session.cookie = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
  session.csrf_token = ParseJson(reply->body)["data"]["csrf_token"].asString();
  return session;
}

// Sends the cookie and the CSRF token of the session with each call. A transport error comes back
// as a JSON string with its message.
Json::Value Call(http::Client* client, const Session& session, const std::string& api, const std::string& method) {
  const http::Result reply =
      client->Post("/webapi", session.Headers(), http::Params{{"api", api}, {"version", "1"}, {"method", method}});
  if (!reply) return Json::Value(reply.error());
  return ParseJson(reply->body);
}

// An object without data or tasks gives an empty set, since jsoncpp reads a missing member of a
// const value as null. As a set, the result compares equal whatever order the server lists the
// tasks in.
std::set<std::string> TaskIds(const Json::Value& reply) {
  std::set<std::string> ids;
  for (const Json::Value& task : reply["data"]["tasks"]) ids.insert(task["taskid"].asString());
  return ids;
}

// The words of the service's ExecStart=, as systemd runs them.
std::vector<std::string> ExecStartOf(const std::string& unit) {
  std::ifstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream words(line.substr(10));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    return command;
  }
  return {};
}

// The server of torq-webapi.service, started on a socket as
// torq-webapi.socket hands it over.
test::SocketActivatedOptions UnitServer() {
  test::SocketActivatedOptions options;
  options.command = ExecStartOf(kServiceUnit);
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return options;
}

// Runs kel-task as the account, not as root, so that the task is hers. The id is the first line of
// the output. If finishing fails the id returned is empty, and the caller's comparison of id sets
// then fails.
std::string CreateTask(const Account& account, bool finished) {
  const RunResult created = RunFromPath({"kel-task", "create", "--data", host::e2e::StartRecord(kCopyApi).toStyledString()},
                                account.user.identity());
  std::string id = created.out.substr(0, created.out.find('\n'));
  if (created.exit_code != 0 || id.empty()) {
    ADD_FAILURE() << "kel-task create: " << Report(created);
    return "";
  }
  if (finished && RunFromPath({"kel-task", "finish", id}, account.user.identity()).exit_code != 0) return "";
  return id;
}

std::set<std::string> Options(const std::string& text) {
  std::set<std::string> options;
  // Needs at least two letters after the dashes and ends on a letter, so "--data=JSON" and
  // "--data," both give "--data". Short options such as -h are not compared.
  const std::regex option("--[a-z][a-z-]*[a-z]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  return options;
}

bool IsRootsProgram(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat makes a symbolic link fail even if its target would pass. The mask keeps the setuid,
  // setgid and sticky bits, so a program with mode 04755 does not pass for 0755.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
         (st.st_mode & 07777) == mode;
}

TEST_F(PackageTest, LintianReportsNoErrorAndNoWarning) {
  const RunResult lint = RunFromPath({"lintian", "--fail-on", "error,warning", PackageFile()});
  EXPECT_EQ(lint.exit_code, 0) << Report(lint);
}

TEST_F(PackageTest, InstallsEachFileWhereTheSystemFindsIt) {
  InstalledPackage package;
  ASSERT_TRUE(package.ok()) << package.report();
  for (const char* program : {"/usr/bin/torq-webapi", "/usr/bin/kel-task", "/usr/bin/torq-copy",
                              "/usr/libexec/torq/torq-webapi-serve", "/usr/libexec/torq/torq-pam-check",
                              "/usr/libexec/torq/torq-store-watch"}) {
    EXPECT_TRUE(IsRootsProgram(program, 0755)) << program;
  }
  const std::string multiarch = RunFromPath({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out;
  // The output ends in a newline, which is cut off: "x86_64-linux-gnu" gives
  // /usr/lib/x86_64-linux-gnu/torq/modules/.
  const std::string modules = "/usr/lib/" + multiarch.substr(0, multiarch.find('\n')) + "/torq/modules/";
  for (const char* module :
       {"TORQ.Brackenmoor.BackgroundTask.so", "TORQ.Brackenmoor.TaskControl.so", "TORQ.Brackenmoor.CopyMove.so"}) {
    EXPECT_TRUE(IsRootsProgram(modules + module, 0644)) << modules << module;
  }
  EXPECT_EQ(test::ReadFile(kPamFile), test::ReadFile(std::string(TORQ_SOURCE_DIR) + "/login/pam/torq-webapi"));
  const std::string conffiles = RunFromPath({"dpkg-query", "-W", "-f=${Conffiles}", "torq-webapi"}).out;
  // dpkg prints a space and a checksum after each path, so the added space keeps a longer path
  // that begins the same from matching.
  EXPECT_NE(conffiles.find(std::string(kPamFile) + " "), std::string::npos) << conffiles;
  EXPECT_NE(conffiles.find(std::string(kConfigFile) + " "), std::string::npos) << conffiles;

  const passwd* front = getpwnam("torq-web");
  ASSERT_NE(front, nullptr) << "no account torq-web";
  // Debian gives ordinary users ids from 1000 up, so a lower one marks a system account.
  EXPECT_LT(front->pw_uid, 1000u);
  EXPECT_STREQ(front->pw_shell, "/usr/sbin/nologin");

  const RunResult version = RunFromPath({"torq-webapi", "--version"});
  EXPECT_EQ(version.out, "torq-webapi " + RunFromPath({"dpkg-query", "-W", "-f=${Version}", "torq-webapi"}).out + "\n");
  const RunResult help = RunFromPath({"torq-copy", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: torq-copy", 0), 0u) << help.out;
  // The installed host finds the installed modules without being told.
  const RunResult listed =
      RunFromPath({"torq-webapi", "call", "--api", "TORQ.Brackenmoor.BackgroundTask", "--version", "1", "--method", "list"});
  EXPECT_EQ(listed.out.rfind("{\"success\":true", 0), 0u) << Report(listed);

  const RunResult verified = RunFromPath({"systemd-analyze", "verify", kSocketUnit, kServiceUnit});
  EXPECT_EQ(verified.exit_code, 0) << Report(verified);
  // systemd-analyze can print a warning and still exit with 0, so its stderr must be empty as
  // well.
  EXPECT_EQ(verified.err, "");
}

TEST_F(PackageTest, ManualPagesAgreeWithTheHelp) {
  InstalledPackage package;
  ASSERT_TRUE(package.ok()) << package.report();
  const struct {
    const char* program;
    const char* section;
  } pages[] = {{"torq-webapi", "8"}, {"torq-copy", "1"}, {"kel-task", "1"}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.program);
    const RunResult help = RunFromPath({page.program, "--help"});
    const RunResult manual = RunFromPath({"man", "-P", "cat", page.section, page.program});
    ASSERT_EQ(manual.exit_code, 0) << Report(manual);
    std::set<std::string> described = Options(manual.out);
    described.erase("--now");  // systemctl's, in "systemctl enable --now torq-webapi.socket"
    // Equality works both ways: an option missing from the manual fails, and so does one that the
    // help does not know.
    EXPECT_EQ(described, Options(help.out)) << manual.out;
  }
}

TEST_F(PackageTest, RemovingLeavesOnlyTheConffilesAndPurgingTakesThem) {
  InstalledPackage package;
  ASSERT_TRUE(package.ok()) << package.report();
  // The list has to be read before the removal, after which dpkg no longer lists the deleted
  // files. It names directories too, and those are filtered out because other packages may share
  // them.
  std::istringstream listed(RunFromPath({"dpkg-query", "-L", "torq-webapi"}).out);
  std::vector<std::string> files;
  for (std::string path; std::getline(listed, path);) {
    if (std::filesystem::is_regular_file(path)) files.push_back(path);
  }
  // Without a lower bound, an empty list would let the loop below pass with nothing checked.
  ASSERT_GE(files.size(), 12u);

  const RunResult removed = RunFromPath({"dpkg", "-r", "torq-webapi"});
  ASSERT_EQ(removed.exit_code, 0) << Report(removed);
  EXPECT_EQ(PackageStatus(), "deinstall ok config-files");
  for (const std::string& path : files) {
    const bool conffile = path == kPamFile || path == kConfigFile;
    EXPECT_EQ(std::filesystem::exists(path), conffile) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("/usr/libexec/torq"));

  const RunResult purged = RunFromPath({"dpkg", "--purge", "torq-webapi"});
  ASSERT_EQ(purged.exit_code, 0) << Report(purged);
  EXPECT_FALSE(std::filesystem::exists(kPamFile));
  EXPECT_FALSE(std::filesystem::exists("/etc/torq"));
  // The destructor of InstalledPackage purges once more after this and expects that to succeed
  // too.
  EXPECT_EQ(PackageStatus().find("installed"), std::string::npos);
}

TEST_F(PackageTest, TheUnitsServerLogsARealAccountInAndListsHerTasks) {
  InstalledPackage package;
  ASSERT_TRUE(package.ok()) << package.report();
  Account account;
  ASSERT_TRUE(account.ok);
  const std::string id = CreateTask(account, false);

  test::SocketActivatedServer server(UnitServer());
  ASSERT_TRUE(server.started()) << server.Log();
  EXPECT_EQ(server.printed(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  http::Client client("127.0.0.1", server.port());
  const Session session = LogIn(&client, account.user.name());
  const Json::Value listed = Call(&client, session, "TORQ.Brackenmoor.BackgroundTask", "list");
  // Compares the whole set, so a task of anybody else in the listing fails the test just as a
  // missing one does.
  EXPECT_EQ(TaskIds(listed), std::set<std::string>{id}) << listed.toStyledString() << server.Log();
  // Nothing but the socket names an address, so nothing is passed over.
  EXPECT_EQ(server.Log().find("the socket systemd handed over"), std::string::npos) << server.Log();
}

TEST_F(PackageTest, InstallingAgainOverARunningServerKeepsTasksAndHistory) {
  InstalledPackage package;
  ASSERT_TRUE(package.ok()) << package.report();
  Account account;
  ASSERT_TRUE(account.ok);
  const std::string running = CreateTask(account, false);
  const std::string finished = CreateTask(account, true);
  test::SocketActivatedServer server(UnitServer());
  ASSERT_TRUE(server.started()) << server.Log();
  http::Client client("127.0.0.1", server.port());
  const Session session = LogIn(&client, account.user.name());
  // The listing hands the finished task over to the history.
  EXPECT_EQ(TaskIds(Call(&client, session, "TORQ.Brackenmoor.BackgroundTask", "list")),
            (std::set<std::string>{running, finished}));

  // Installs the same file over itself while the server runs. The calls below reuse the old client
  // and session, so they also show that the login outlives the reinstallation.
  const RunResult again = RunFromPath({"dpkg", "-i", PackageFile()});
  ASSERT_EQ(again.exit_code, 0) << Report(again);
  ASSERT_TRUE(server.process().running());
  EXPECT_EQ(TaskIds(Call(&client, session, "TORQ.Brackenmoor.BackgroundTask", "list")), std::set<std::string>{running});
  EXPECT_EQ(TaskIds(Call(&client, session, "TORQ.Brackenmoor.TaskControl", "history")), std::set<std::string>{finished});
  // Reads the tasks with the newly installed kel-task, without the server in between.
  const RunResult own_list = RunFromPath({"kel-task", "list", "--json"}, account.user.identity());
  EXPECT_NE(own_list.out.find(running), std::string::npos) << Report(own_list);
}

}  // namespace
}  // namespace torq
