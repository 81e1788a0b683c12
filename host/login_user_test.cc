/*
 * Checks the choice of login user with a table that crosses root or not, caller known or unknown,
 * and the name asked for. The lookup by id is tested against the user database of the machine that
 * runs the test.
 */
#include "host/login_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "host/host_errors.h"

namespace torq {
namespace host {
namespace {

// An expected_error of 0 means success. Refused rows expect an empty user, because a refusal must
// leave the output string untouched.
struct LoginCase {
  bool caller_is_root;
  std::optional<std::string> caller;
  std::optional<std::string> requested;
  int expected_error;
  const char* expected_user;
};

TEST(SelectLoginUserTest, OnlyRootNamesAnotherUser) {
  const LoginCase cases[] = {
      {false, "alice", std::nullopt, 0, "alice"},
      {false, "alice", "alice", 0, "alice"},
      {false, "alice", "root", kHostNotPermitted, ""},
      {false, "alice", "bob", kHostNotPermitted, ""},
      {false, std::nullopt, "alice", kHostNotPermitted, ""},
      {false, std::nullopt, std::nullopt, kHostNotAuthenticated, ""},
      {true, "root", std::nullopt, 0, "root"},
      {true, "root", "bob", 0, "bob"},
      {true, "root", "no such user", 0, "no such user"},  // the module's switch refuses it
      {true, std::nullopt, "bob", 0, "bob"},
      {true, std::nullopt, std::nullopt, kHostNotAuthenticated, ""},
  };
  for (const LoginCase& c : cases) {
    std::string login;
    const torq::Status selected = SelectLoginUser(c.caller_is_root, c.caller, c.requested, &login);
    // LoginRefusalCode has no result for success, so an OK status is mapped to 0 before it is
    // asked.
    EXPECT_EQ(selected.ok() ? 0 : LoginRefusalCode(selected), c.expected_error)
        << c.caller.value_or("(unknown)") << " asks for " << c.requested.value_or("(none)");
    EXPECT_EQ(login, c.expected_user);
  }
}

TEST(UserNameOfTest, NamesRootAndKnowsNoUnusedId) {
  std::string name;
  ASSERT_TRUE(UserNameOf(0, &name).ok());
  EXPECT_EQ(name, "root");
  // uid_t is unsigned, so -2 wraps to 4294967294 where it has 32 bits, an id the test expects to
  // have no entry.
  EXPECT_FALSE(UserNameOf(static_cast<uid_t>(-2), &name).ok());
}

}  // namespace
}  // namespace host
}  // namespace torq
