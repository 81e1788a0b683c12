/*
 * Checks both ways a result reaches the caller of RunAsUser: the work's own Status from a switched
 * child, and the error made up when the switch fails or the child dies silently.
 */
#include "identity/run_as_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testsupport/test_user.h"

namespace torq {
namespace {

TEST(RunAsUserTest, TheWorksStatusComesBackFromTheSwitchedChild) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  torq::test::TestUser user("wfmr");
  ASSERT_TRUE(user.ok());
  Status s = RunAsUser(user.name(), [&] {
    uid_t r, e, saved;
    if (getresuid(&r, &e, &saved) != 0 || r != user.uid() || e != user.uid() || saved != user.uid()) {
      return Status::IOError("not switched");
    }
    return Status::Corruption("reported by uid " + std::to_string(e));
  });
  // Neither a failed switch nor a lost report gives Corruption, so this code can only come from
  // the work.
  EXPECT_EQ(s.code(), Status::Code::kCorruption);
  EXPECT_EQ(s.message(), "reported by uid " + std::to_string(user.uid()));
  EXPECT_EQ(geteuid(), 0u) << "the caller keeps its identity";
}

TEST(RunAsUserTest, WorkRunsOnlyAfterASwitchAndADeadChildIsAnError) {
  // The slash makes the name invalid, so it is refused before any lookup and the test needs no
  // root.
  Status s = RunAsUser("../etc", [&] {
    _exit(3);  // would show as an exit status
    return Status::OK();
  });
  EXPECT_EQ(s.code(), Status::Code::kNotFound) << s.ToString();
  s = RunAsUser(torq::test::CurrentUserName(), [] {
    _exit(3);
    return Status::OK();
  });
  EXPECT_EQ(s.code(), Status::Code::kIOError);
  EXPECT_NE(s.message().find("exit status 3"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace torq
