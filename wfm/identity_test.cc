/*
 * Tests the identity switch with real accounts and real process ids. Switches meant to succeed run
 * in a forked child through ReportFromChild, because a process that has given up root cannot take
 * it back and would spoil the tests that follow. The child gathers failed checks in a Report and
 * returns them as text, so an empty text means that all held. The tests that need root create a
 * user of their own and are skipped without it. Refused names and modes are tried in the test
 * process itself, as those calls must fail without changing its ids.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/subprocess.h"
#include "testsupport/test_user.h"
#include "wfm/wfm.h"

namespace {

using torq::test::ReportFromChild;
using torq::test::TestUser;
using torq::test::TestUserOptions;

// Collects the failed checks of a forked child, which cannot use gtest's.
class Report {
 public:
  // Failures add up instead of ending the child, so one run shows them all.
  void Check(bool held, const std::string& what) {
    if (!held) out_ << what << "; ";
  }
  // Checks that the real, effective and saved ids are all `uid` and `gid`.
  void CheckIds(uid_t uid, gid_t gid) {
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    Check(getresuid(&r, &e, &s) == 0 && getresgid(&rg, &eg, &sg) == 0, "getres*id failed");
    std::ostringstream ids;
    ids << "uids " << r << "/" << e << "/" << s << " gids " << rg << "/" << eg << "/" << sg << ", want "
        << uid << " and " << gid;
    // The saved ids count as much as the others: a saved uid left at 0 would let the process
    // become root again.
    Check(r == uid && e == uid && s == uid && rg == gid && eg == gid && sg == gid, ids.str());
  }
  // Checks a failed switch: -1, the code and the errno.
  void CheckFails(const char* name, int code, int err) {
    errno = 0;
    const int rc = WfmLibUGIDSet(0, name);
    // Taken at once, since building the message below may change errno.
    const int saved_errno = errno;
    std::ostringstream what;
    what << "switch to " << name << ": rc " << rc << " code " << WfmLibGetErr() << " errno "
         << strerror(saved_errno);
    Check(rc == -1 && WfmLibGetErr() == code && saved_errno == err, what.str());
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::vector<gid_t> Groups() {
  // With size 0 getgroups only returns the number of groups. An error, -1, becomes an empty list
  // here and again after the second call.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  return groups;
}

bool Contains(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

class IdentityAsRootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
    TestUserOptions options;
    // Without a second group, a switch that set only the primary group would pass unnoticed.
    options.supplementary_group = true;
    // Held by pointer, so the account is created only once the root check has passed.
    user_ = std::make_unique<TestUser>("wfmt", options);
    ASSERT_TRUE(user_->ok()) << "could not create the test user";
  }

  // Switches to the test user and checks that it took; a child's first step.
  void SwitchToUser(Report* report) const {
    const int rc = WfmLibUGIDSet(0, user_->name().c_str());
    report->Check(rc == 0, "switch to the test user failed: " + std::string(strerror(errno)));
    report->CheckIds(user_->uid(), user_->gid());
  }

  std::unique_ptr<TestUser> user_;
};

TEST_F(IdentityAsRootTest, SwitchesAllIdsAndGroupsForGood) {
  EXPECT_EQ("", ReportFromChild([this] {
              Report report;
              SwitchToUser(&report);
              const std::vector<gid_t> groups = Groups();
              report.Check(Contains(groups, user_->supplementary_gid()), "supplementary group missing");
              report.Check(Contains(groups, user_->gid()), "primary group missing");
              // Changing the ids alone does not change the group list; gid 0 left in it would keep
              // the access of root's group.
              report.Check(!Contains(groups, 0), "root's group kept");
              report.CheckFails("root", WFM_ERR_NOT_PERMITTED, EPERM);
              // Without privilege, setuid(0) works only if the real or saved uid is 0, so these
              // calls try directly what the library has just refused.
              report.Check(setuid(0) == -1 && seteuid(0) == -1, "root regained");
              report.Check(setgid(0) == -1 && setegid(0) == -1, "root's group regained");
              report.CheckIds(user_->uid(), user_->gid());
              return report.str();
            }));
}

TEST_F(IdentityAsRootTest, UnprivilegedSwitchToAnotherUserIsNotPermitted) {
  EXPECT_EQ("", ReportFromChild([this] {
              Report report;
              SwitchToUser(&report);
              // The account must exist: an unknown name would give WFM_ERR_NO_SUCH_USER instead.
              report.CheckFails("nobody", WFM_ERR_NOT_PERMITTED, EPERM);
              report.CheckIds(user_->uid(), user_->gid());
              return report.str();
            }));
}

TEST_F(IdentityAsRootTest, UnprivilegedUserServingHimselfKeepsHisIdentity) {
  EXPECT_EQ("", ReportFromChild([this] {
              Report report;
              // Comes first because it needs root and keeps it; the switch to the test user below
              // cannot be undone.
              report.Check(WfmLibUGIDSet(0, "root") == 0, "root serving root failed");
              report.CheckIds(0, 0);
              SwitchToUser(&report);
              // Setting the group list needs a privilege that the child has lost by now, so this
              // switch must succeed with the list as it stands. The check for the supplementary
              // group shows that the list is intact.
              report.Check(WfmLibUGIDSet(0, user_->name().c_str()) == 0, "switch to himself failed");
              report.CheckIds(user_->uid(), user_->gid());
              report.Check(Contains(Groups(), user_->supplementary_gid()), "groups lost");
              return report.str();
            }));
}

TEST(Identity, AnyUserServingHimselfSucceeds) {
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(nullptr, self);
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  const std::string name = self->pw_name;
  EXPECT_EQ("", ReportFromChild([&name] {
              Report report;
              report.Check(WfmLibUGIDSet(0, name.c_str()) == 0, "switch to the own user failed");
              return report.str();
            }));
}

TEST(Identity, UnknownUserIsNoSuchUser) {
  const uid_t uid = geteuid();
  // The pid makes the first name unlikely to belong to a real account. The second shows that dot,
  // underscore, hyphen, "@" and a final "$" are accepted: ENOENT means that the name was looked
  // up, where a malformed one gives EINVAL.
  for (const std::string& name : {"wfmtnosuch" + std::to_string(getpid()), std::string("wfmt.x_y-z@d$")}) {
    errno = 0;
    EXPECT_EQ(-1, WfmLibUGIDSet(0, name.c_str())) << name;
    EXPECT_EQ(ENOENT, errno) << name;
    EXPECT_EQ(WFM_ERR_NO_SUCH_USER, WfmLibGetErr()) << name;
  }
  EXPECT_EQ(uid, geteuid());
}

TEST(Identity, InvalidNamesAreRefusedBeforeAnyLookup) {
  const std::string too_long(300, 'a');
  // These names share their code with unknown users, and only errno, EINVAL instead of ENOENT,
  // tells them apart. "$" alone and "a$b" are refused although a "$" at the end of a name is
  // accepted.
  for (const char* name : {static_cast<const char*>(nullptr), "", "a/b", "-x", ".", "..", "$", "a b", "a:b",
                           "a,b", "a\nb", "a$b", "\xc3\xa9", too_long.c_str()}) {
    errno = 0;
    // A null char pointer must not be streamed, hence the substitute text.
    EXPECT_EQ(-1, WfmLibUGIDSet(0, name)) << (name ? name : "(null)");
    EXPECT_EQ(EINVAL, errno) << (name ? name : "(null)");
    EXPECT_EQ(WFM_ERR_NO_SUCH_USER, WfmLibGetErr()) << (name ? name : "(null)");
  }
}

TEST(Identity, OnlyModeZeroIsKnown) {
  errno = 0;
  // The mode is checked before the name, so the result is the same whether or not the tests run as
  // root.
  EXPECT_EQ(-1, WfmLibUGIDSet(1, "root"));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(WFM_ERR_UNKNOWN, WfmLibGetErr());
}

TEST(Identity, ErrorCodeBelongsToTheThread) {
  // Leaves one code in this thread before the other thread fails with a different one; with a
  // shared variable, the last check would find WFM_ERR_UNKNOWN.
  ASSERT_EQ(-1, WfmLibUGIDSet(0, ""));
  int other_thread_code = 0;
  std::thread([&other_thread_code] {
    other_thread_code = WfmLibUGIDSet(1, "root") == -1 ? WfmLibGetErr() : 0;
  }).join();
  EXPECT_EQ(WFM_ERR_UNKNOWN, other_thread_code);
  EXPECT_EQ(WFM_ERR_NO_SUCH_USER, WfmLibGetErr());
}

}  // namespace
