/*
 * Runs the real drop as root and checks from inside the process that nothing of root is left. Each
 * body returns 0 or the number of its failed step, and InForkedCopy carries that out as the exit
 * code, so a failed EXPECT_EQ names the step. Without root the tests skip, since they could not
 * change ids.
 */
#include "common/account_drop.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child_process.h"

namespace torq {
namespace {

// The drop is for good, so it happens in a forked copy of the test; the
// copy's exit code says which check failed.
int InForkedCopy(int (*body)()) {
  const pid_t pid = fork();
  // _exit keeps the copy from running the test program's exit handlers or flushing its buffered
  // output a second time.
  if (pid == 0) _exit(body());
  ChildProcess child(pid);
  int status = 0;
  if (!child.Wait(&status).ok()) return -1;
  return ExitCodeOf(status);
}

TEST(AccountDropTest, NoWayBackToRootAfterTheDrop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(0, InForkedCopy([] {
    SystemUser nobody;
    if (!LookUpUserByName("nobody", &nobody).ok()) return 10;
    if (!DropToAccount(nobody, GroupsOfAccount::kOwnOnly).ok()) return 11;
    if (getuid() != nobody.uid || geteuid() != nobody.uid) return 12;
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 13;
    gid_t groups[4];
    // With more than four groups getgroups fails with -1, so a long list left over from root is
    // caught as well.
    if (getgroups(4, groups) != 1 || groups[0] != nobody.gid) return 14;
    if (!HoldsNoCapability()) return 15;
    if (!ConfineProcess().ok()) return 16;
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 || prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 17;
    return 0;
  }));
}

TEST(AccountDropTest, AnAccountOfUidZeroIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(0, InForkedCopy([] {
    SystemUser root;
    if (!LookUpUserById(0, &root).ok()) return 10;
    // The || binds tighter than ?:, so 11 means that the drop succeeded or that the uid changed
    // despite the refusal.
    return DropToAccount(root, GroupsOfAccount::kMemberships).ok() || getuid() != 0 ? 11 : 0;
  }));
}

TEST(AccountDropTest, RootStillHoldsCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_FALSE(HoldsNoCapability());
}

}  // namespace
}  // namespace torq
