/*
 * Tests SessionTable through Start, Find and End, with tokens and time as they really run: first
 * that a session is found by its exact name only, then that capacity and idle time bound the
 * table.
 */
#include "serve/session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace TORQ {
namespace {

TEST(SessionTableTest, ASessionCarriesItsUserAndACsrfTokenOfItsOwn) {
  SessionTable sessions(4, std::chrono::seconds(60));
  std::string alice, bob;
  ASSERT_TRUE(sessions.Start("alice", &alice).ok());
  ASSERT_TRUE(sessions.Start("bob", &bob).ok());
  ASSERT_EQ(32u, alice.size());
  const std::optional<Session> found = sessions.Find(alice);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ("alice", found->user);
  EXPECT_EQ(32u, found->csrf_token.size());
  EXPECT_NE(alice, found->csrf_token) << "the CSRF token must not be learnt from the cookie";
  EXPECT_NE(found->csrf_token, sessions.Find(bob)->csrf_token);
  // None of these names the session: an empty string, the name without its first character, and
  // the CSRF token, which has the same length of 32.
  for (const std::string& wrong : {std::string(), alice.substr(1), found->csrf_token}) {
    EXPECT_FALSE(sessions.Find(wrong).has_value()) << wrong;
  }
  sessions.End(alice);
  EXPECT_FALSE(sessions.Find(alice).has_value());
  EXPECT_TRUE(sessions.Find(bob).has_value());
}

TEST(SessionTableTest, IsBoundedAndForgetsIdleSessions) {
  SessionTable sessions(2, std::chrono::seconds(1));
  std::string first, second, third;
  ASSERT_TRUE(sessions.Start("u", &first).ok());
  ASSERT_TRUE(sessions.Start("u", &second).ok());
  ASSERT_TRUE(sessions.Find(first).has_value());  // now the second is the least recently used
  ASSERT_TRUE(sessions.Start("u", &third).ok());
  EXPECT_TRUE(sessions.Find(first).has_value());
  EXPECT_FALSE(sessions.Find(second).has_value());
  // The table reads the real clock, so the test has to wait: 2.1 s is past the 1 s limit for both
  // sessions still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(sessions.Find(first).has_value());
  EXPECT_FALSE(sessions.Find(third).has_value());
}

}  // namespace
}  // namespace TORQ
