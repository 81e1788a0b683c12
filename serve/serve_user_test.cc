/*
 * Checks which user is chosen for a root and for an ordinary caller; the caller's uid is an
 * argument, so both cases run under whichever account runs the tests.
 */
#include "serve/serve_user.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace torq {
namespace host {
namespace {

TEST(ServedUserTest, RootMustNameTheUser) {
  ServedUser user;
  EXPECT_EQ(torq::Status::Code::kInvalidArgument, SelectServedUser(0, std::nullopt, &user).code());
  ASSERT_TRUE(SelectServedUser(0, std::string("root"), &user).ok());
  EXPECT_EQ(0u, user.uid);
  // For uid 0 the name goes straight to the database lookup, whose kNotFound comes back unchanged.
  EXPECT_EQ(torq::Status::Code::kNotFound, SelectServedUser(0, std::string("no such user here"), &user).code());
}

TEST(ServedUserTest, OthersServeThemselvesOnly) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  ServedUser user;
  ASSERT_TRUE(SelectServedUser(nobody->pw_uid, std::nullopt, &user).ok());
  EXPECT_EQ("nobody", user.name);
  // Naming oneself is no refusal: the name equals the one found for the uid.
  EXPECT_TRUE(SelectServedUser(nobody->pw_uid, std::string("nobody"), &user).ok());
  const torq::Status refused = SelectServedUser(nobody->pw_uid, std::string("root"), &user);
  EXPECT_EQ(torq::Status::Code::kPermissionDenied, refused.code());
  EXPECT_NE(std::string::npos, refused.message().find("only root")) << refused.message();
}

}  // namespace
}  // namespace host
}  // namespace torq
