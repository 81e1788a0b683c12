/*
 * These tests run the helpers against real programs, forked children, directories and accounts,
 * and compare what comes back with what the system itself reports. Cleanup is checked by letting
 * an object go at the end of an inner block and looking for its traces afterwards, so the names
 * needed for that are copied out first. Tests that change identity or add accounts skip themselves
 * unless run as root. The URL tests are pure parsing and need no server.
 */
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/served_url.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace test {
namespace {

// lstat doesn't follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RunProgramTest, CollectsOutputErrorsAndExitCode) {
  // One good and one missing operand make ls fill both streams in a single run; GNU ls exits with
  // 2 when an operand can't be accessed.
  const RunResult listed = RunProgram({"/bin/ls", "-d", "/", "/no/such/entry"});
  EXPECT_EQ(listed.exit_code, 2);
  EXPECT_EQ(listed.out, "/\n");
  EXPECT_NE(listed.err.find("/no/such/entry"), std::string::npos) << listed.err;
  EXPECT_GT(listed.pid, 0);
  EXPECT_EQ(RunProgram({"/no/such/program"}).exit_code, 127);
  EXPECT_EQ(RunProgram({}).exit_code, -1);
}

TEST(RunProgramTest, AKilledProgramExitsWith128PlusTheSignal) {
  const RunResult killed = RunProgram({"/usr/bin/perl", "-e", "kill 'KILL', $$"});
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
}

TEST(RunProgramTest, GivenEnvironmentIsTheWholeEnvironment) {
  const ScopedEnv inherited("TORQ_TESTSUPPORT_INHERITED", "yes");
  // With no env option the child inherits this process's variables, which the exact match on
  // "ONLY=this" below then rules out.
  EXPECT_NE(RunProgram({"/usr/bin/env"}).out.find("TORQ_TESTSUPPORT_INHERITED=yes\n"), std::string::npos);
  RunOptions options;
  options.env = std::vector<std::string>{"ONLY=this"};
  EXPECT_EQ(RunProgram({"/usr/bin/env"}, options).out, "ONLY=this\n");
  const std::vector<std::string> without = EnvironmentWithout({"TORQ_TESTSUPPORT_INHERITED"});
  // rfind with position 0 matches only at the start, so it gives 0 exactly when the entry begins
  // with the name and "=".
  for (const std::string& entry : without) EXPECT_NE(entry.rfind("TORQ_TESTSUPPORT_INHERITED=", 0), 0u);
  EXPECT_FALSE(without.empty());
}

TEST(RunProgramTest, RunsAsTheIdentityWithoutSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(LookupUser("nobody", &uid, &gid));
  RunOptions options;
  options.identity = Identity{uid, gid};
  EXPECT_EQ(RunProgram({"/usr/bin/id", "-u"}, options).out, std::to_string(uid) + "\n");
  // id -G lists every group of the process, so a lone primary gid shows that root's supplementary
  // groups were dropped.
  EXPECT_EQ(RunProgram({"/usr/bin/id", "-G"}, options).out, std::to_string(gid) + "\n");
}

TEST(ChildTest, ReportsExitCodesAndTexts) {
  EXPECT_EQ(RunInChild([] { return 7; }), 7);
  // SIGKILL ends the child inside raise, so the value returned by the lambda never becomes its
  // exit code.
  EXPECT_EQ(RunInChild([] { return raise(SIGKILL); }), 128 + SIGKILL);
  // 100000 bytes exceed the 65536 a Linux pipe holds by default, so this would hang if the parent
  // waited for the child before reading.
  EXPECT_EQ(ReportFromChild([] { return std::string(100000, 'x'); }), std::string(100000, 'x'));
  // The body exits before its report is written, so the text is empty and only the marker, with
  // its leading space, remains.
  EXPECT_EQ(ReportFromChild([]() -> std::string { _exit(3); }), " [the child died]");
}

TEST(TempDirTest, RemovesEverythingEvenBelowReadOnlyDirectories) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(mkdir((path + "/locked").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(path + "/locked/file", "x"));
    // The file must be in place before the write bits go, and the inner directory is locked before
    // its parent. Root ignores these bits, so the test is only demanding for an ordinary user.
    ASSERT_EQ(chmod((path + "/locked").c_str(), 0500), 0);
    ASSERT_EQ(chmod(path.c_str(), 0500), 0);
  }
  EXPECT_FALSE(Exists(path));
}

TEST(ScopedEnvTest, PutsBackTheOldValueOrNone) {
  const char* kName = "TORQ_TESTSUPPORT_VARIABLE";
  // Starting without the variable lets the outer scope cover restoring to unset, while the inner
  // one covers restoring to "a".
  unsetenv(kName);
  {
    const ScopedEnv set(kName, "a");
    {
      const ScopedEnv unset(kName, nullptr);
      EXPECT_EQ(getenv(kName), nullptr);
    }
    EXPECT_STREQ(getenv(kName), "a");
  }
  EXPECT_EQ(getenv(kName), nullptr);
}

bool InGroupList(const std::string& user, gid_t primary, gid_t wanted) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // getgrouplist returns -1 when the 64 slots are too few; otherwise count becomes the number of
  // groups filled in, the primary one included.
  if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) return false;
  groups.resize(static_cast<size_t>(count));
  for (gid_t gid : groups) {
    if (gid == wanted) return true;
  }
  return false;
}

TEST(TestUserTest, MadeWithHomeAndGroupAndRemovedWithThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to add users";
  // Declared outside the inner block so that it outlives the user: the home found missing at the
  // end was then removed by TestUser, not along with its parent.
  TempDir homes;
  TestUserOptions options;
  options.home = homes.path() + "/home";
  options.supplementary_group = true;
  std::string name;
  std::string group_name;
  {
    TestUser user("tsupt", options);
    ASSERT_TRUE(user.ok());
    // Made by the same process with the same prefix, so only the serial can keep the two names
    // apart.
    const TestUser other("tsupt");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(user.name(), other.name());
    EXPECT_EQ(user.name().rfind("tsupt" + std::to_string(getpid()) + "_", 0), 0u) << user.name();
    const passwd* entry = getpwnam(user.name().c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pw_uid, user.uid());
    EXPECT_EQ(entry->pw_gid, user.gid());
    EXPECT_EQ(std::string(entry->pw_dir), options.home);
    EXPECT_EQ(user.home(), options.home);
    EXPECT_NE(user.gid(), other.gid()) << "each user has a group of its own";
    EXPECT_TRUE(InGroupList(user.name(), user.gid(), user.supplementary_gid()));
    struct stat st;
    ASSERT_EQ(stat(options.home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    // The mask drops the file type bits and keeps the set-id and sticky bits, so the mode has to
    // be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    name = user.name();
    const struct group* supplementary = getgrgid(user.supplementary_gid());
    ASSERT_NE(supplementary, nullptr);
    group_name = supplementary->gr_name;
  }
  EXPECT_EQ(getpwnam(name.c_str()), nullptr);
  // The user's primary group bears the user's own name, so the same string is looked up among the
  // groups.
  EXPECT_EQ(getgrnam(name.c_str()), nullptr);
  EXPECT_EQ(getgrnam(group_name.c_str()), nullptr);
  EXPECT_FALSE(Exists(options.home));
}

TEST(ServedUrlTest, ReadsThePrintedAddress) {
  int port = 0;
  std::string token;
  ASSERT_TRUE(ParseServedUrl("http://127.0.0.1:8631/?token=0e37cfc2e496c6bfc0dd9e79f0431b4b\n", &port, &token));
  EXPECT_EQ(port, 8631);
  EXPECT_EQ(token, "0e37cfc2e496c6bfc0dd9e79f0431b4b");
  ASSERT_TRUE(ParseServedUrl("http://[::1]:9/?token=ab", &port, &token));
  EXPECT_EQ(port, 9);
  // Each case breaks one part of the form: the scheme, a missing or non-numeric port, an empty
  // token. The last differs from an accepted token only in its capitals.
  for (const char* other : {"", "torq-webapi: cannot start", "https://127.0.0.1:1/?token=ab",
                            "http://127.0.0.1/?token=ab", "http://127.0.0.1:x/?token=ab",
                            "http://127.0.0.1:1/?token=", "http://127.0.0.1:1/?token=AB"}) {
    EXPECT_FALSE(ParseServedUrl(other, &port, &token)) << other;
  }
}

TEST(ServedUrlTest, ReadsTheAddressOfALoginServer) {
  int port = 0;
  bool tls = false;
  ASSERT_TRUE(ParseLoginServerUrl("https://10.0.0.2:8443/\n", &port, &tls));
  EXPECT_EQ(8443, port);
  EXPECT_TRUE(tls);
  ASSERT_TRUE(ParseLoginServerUrl("http://[::1]:9/", &port, &tls));
  EXPECT_EQ(9, port);
  EXPECT_FALSE(tls);
  for (const char* other : {"", "http://127.0.0.1/", "http://127.0.0.1:/", "ftp://127.0.0.1:1/", "http://h:1",
                            "http://h:x1/"}) {
    EXPECT_FALSE(ParseLoginServerUrl(other, &port, &tls)) << other;
  }
}

}  // namespace
}  // namespace test
}  // namespace torq
