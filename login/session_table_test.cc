/*
 * Checks the session table against a clock moved by hand, so that the timeouts can be tested to
 * the second or the millisecond without waiting. Most tests share a table with the default limits:
 * 15 minutes idle, 12 hours in all. The last builds its own with tiny limits to reach a full table
 * in a few steps. Expiry is seen through Find and Authorize, and through size where a test wants
 * to know that the entry is really gone.
 */
#include "login/session_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/fake_clock.h"

namespace torq {
namespace login {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The digits must be lowercase; a capital A to F fails.
bool IsHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class SessionTableTest : public ::testing::Test {
 protected:
  // A failed Create is reported but does not stop the test, which then goes on with empty
  // credentials.
  SessionCredentials MustCreate(const std::string& user) {
    SessionCredentials credentials;
    const Status status = table_.Create(user, 1000, &credentials);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return credentials;
  }

  // Declared ahead of table_, which keeps a reference to it and so must be built after it and
  // destroyed before it.
  FakeClock clock_;
  SessionTable table_{clock_, SessionOptions()};
};

TEST_F(SessionTableTest, SessionNamesItsUserAndAsksForItsOwnCsrfToken) {
  const SessionCredentials ann = MustCreate("ann");
  const SessionCredentials bob = MustCreate("bob");
  EXPECT_TRUE(IsHex64(ann.cookie));
  EXPECT_TRUE(IsHex64(ann.csrf_token));
  EXPECT_NE(ann.cookie, ann.csrf_token);
  EXPECT_NE(ann.cookie, bob.cookie);

  const auto found = table_.Find(ann.cookie);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user, "ann");
  EXPECT_EQ(found->csrf_token, ann.csrf_token);
  EXPECT_EQ(found->uid, 1000u);
  EXPECT_EQ(table_.Authorize(ann.cookie, ann.csrf_token, false)->user, "ann");
  EXPECT_EQ(table_.Authorize(bob.cookie, bob.csrf_token, true)->user, "bob");

  std::string near_cookie = ann.cookie;
  // Changes the last digit to another valid one, whatever it was. Length and first half stay
  // right, so the lookup finds ann's session and the comparison of the whole cookie has to refuse
  // it.
  near_cookie.back() = near_cookie.back() == '0' ? '1' : '0';
  // Each pair is wrong in its own way: token missing, someone else's or cut short, then cookie
  // wrong, too short by one digit, too long by one, or empty.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {ann.cookie, ""},
      {ann.cookie, bob.csrf_token},
      {ann.cookie, ann.csrf_token.substr(1)},
      {ann.csrf_token, ann.csrf_token},  // the token is no cookie
      {near_cookie, ann.csrf_token},     // right first half, wrong second
      {ann.cookie.substr(0, 63), ann.csrf_token},
      {ann.cookie + "0", ann.csrf_token},
      {"", ""},
  };
  for (const auto& [cookie, token] : refused) {
    EXPECT_FALSE(table_.Authorize(cookie, token, true).has_value()) << cookie << " / " << token;
  }
  EXPECT_FALSE(table_.Find(near_cookie).has_value());
}

// Bob's page refreshes itself all along, which keeps nothing alive; Ann
// did something.
TEST_F(SessionTableTest, IdleSessionEndsButActivityKeepsItAlive) {
  const SessionCredentials ann = MustCreate("ann");
  const SessionCredentials bob = MustCreate("bob");
  // Fourteen minutes of requests without activity. They must succeed and yet leave bob's idle
  // timer where it was at login.
  for (int i = 0; i < 14; ++i) {
    clock_.Advance(minutes(1));
    ASSERT_TRUE(table_.Authorize(bob.cookie, bob.csrf_token, false).has_value());
    ASSERT_TRUE(table_.Find(bob.cookie).has_value());
  }
  // Brings the clock to 14:59, one second before both sessions would end. Ann's timer restarts
  // here; bob's does not.
  clock_.Advance(minutes(1) - seconds(1));
  ASSERT_TRUE(table_.Authorize(ann.cookie, ann.csrf_token, true).has_value());
  // At 15:00 bob has been idle for exactly the limit, which already ends his session, while ann
  // has been idle for one second.
  clock_.Advance(seconds(1));
  EXPECT_FALSE(table_.Authorize(bob.cookie, bob.csrf_token, false).has_value());
  EXPECT_FALSE(table_.Find(bob.cookie).has_value());
  EXPECT_TRUE(table_.Find(ann.cookie).has_value());
  // At 30:00 ann's last activity is 15:01 back. The Find at 15:00 did not count as use.
  clock_.Advance(minutes(15));
  EXPECT_FALSE(table_.Find(ann.cookie).has_value());
  // The calls that found the sessions expired also removed them, so nothing is left in the table.
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(SessionTableTest, BusySessionEndsAtItsLifetime) {
  const SessionCredentials ann = MustCreate("ann");
  // 71 steps of 10 minutes reach 11:50 hours. With activity at each step the session is never idle
  // for long, so only its lifetime can end it.
  for (int i = 0; i < 12 * 6 - 1; ++i) {
    clock_.Advance(minutes(10));
    ASSERT_TRUE(table_.Authorize(ann.cookie, ann.csrf_token, true).has_value()) << i;
  }
  // One millisecond before 12 hours the session still works; at exactly 12 hours it is over,
  // although it was used a millisecond ago.
  clock_.Advance(minutes(10) - milliseconds(1));
  ASSERT_TRUE(table_.Authorize(ann.cookie, ann.csrf_token, true).has_value());
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(table_.Authorize(ann.cookie, ann.csrf_token, true).has_value());
}

TEST_F(SessionTableTest, EndStopsThatSessionAtOnceAndNoOther) {
  const SessionCredentials first = MustCreate("ann");
  const SessionCredentials second = MustCreate("ann");
  // The CSRF token has a cookie's form but names no session, so it cannot end one either.
  EXPECT_FALSE(table_.End(first.csrf_token));
  EXPECT_TRUE(table_.End(first.cookie));
  EXPECT_FALSE(table_.Find(first.cookie).has_value());
  // A second End on the same cookie finds nothing and says so.
  EXPECT_FALSE(table_.End(first.cookie));
  EXPECT_TRUE(table_.Find(second.cookie).has_value());
}

TEST(SessionTableLimitsTest, UsersOwnOldestMakesRoomAndAFullTableRefuses) {
  FakeClock clock;
  SessionOptions options;
  options.max_sessions = 3;
  options.max_sessions_per_user = 2;
  SessionTable table(clock, options);
  SessionCredentials ann1, ann2, ann3, bob, cid;
  ASSERT_TRUE(table.Create("ann", 1000, &ann1).ok());
  // Gives the sessions different creation times; with equal ones it would be left to the map's
  // order which of them counts as the oldest.
  clock.Advance(seconds(1));
  ASSERT_TRUE(table.Create("ann", 1000, &ann2).ok());
  clock.Advance(seconds(1));
  ASSERT_TRUE(table.Create("ann", 1000, &ann3).ok());
  // Ann's third login is over her limit of 2, so the first session went and the two newer ones
  // stayed.
  EXPECT_FALSE(table.Find(ann1.cookie).has_value());
  EXPECT_TRUE(table.Find(ann2.cookie).has_value());
  EXPECT_TRUE(table.Find(ann3.cookie).has_value());

  ASSERT_TRUE(table.Create("bob", 1000, &bob).ok());
  // Ann's two sessions and bob's fill the table of 3. Cid has none of her own to give up, and
  // other users' sessions are not ended for her.
  const Status full = table.Create("cid", 1000, &cid);
  EXPECT_EQ(full.code(), Status::Code::kBusy);
  EXPECT_TRUE(table.Find(bob.cookie).has_value());

  // All three sessions have now been idle for 15 minutes or more, as Find restarts no timer.
  // Create clears them out first, so cid gets in and hers is the one session left.
  clock.Advance(minutes(15));
  EXPECT_TRUE(table.Create("cid", 1000, &cid).ok());
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace login
}  // namespace torq
