/*
 * Checks the lookups against the machine's own user database, which must therefore have a root
 * entry.
 */
#include "common/user_db.h"

#include <gtest/gtest.h>

namespace torq {
namespace {

TEST(UserDbTest, FindsTheSameUserByNameAndById) {
  SystemUser by_name;
  ASSERT_TRUE(LookUpUserByName("root", &by_name).ok());
  EXPECT_EQ(0u, by_name.uid);
  SystemUser by_id;
  ASSERT_TRUE(LookUpUserById(by_name.uid, &by_id).ok());
  EXPECT_EQ("root", by_id.name);
  EXPECT_EQ(by_name.home, by_id.home);
}

TEST(UserDbTest, AnUnknownUserIsNotFoundRatherThanAnError) {
  SystemUser user;
  EXPECT_EQ(Status::Code::kNotFound, LookUpUserByName("torq-no-such-user", &user).code());
  // 4000000000 fits a 32-bit uid_t; the test relies on the machine giving it to nobody.
  EXPECT_EQ(Status::Code::kNotFound, LookUpUserById(4000000000u, &user).code());
}

}  // namespace
}  // namespace torq
