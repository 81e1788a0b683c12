/*
 * Runs the throttle against a fake clock that the tests advance by hand, so that both sides of a
 * time limit can be tried to the millisecond. Most rules are written as scripts of steps in one
 * table, which a single loop plays, each script on a clock and throttle of its own. The lock after
 * ten failures has a separate test, which also checks the remaining time that Admit reports.
 */
#include "login/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/fake_clock.h"

namespace torq {
namespace login {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Spelled out so that the expected times below do not hang on the defaults; the peer limit of 5000
// ms differs from the default 4000.
ThrottleOptions Options() {
  ThrottleOptions options;
  options.free_failures = 3;
  options.first_delay = milliseconds(1000);
  options.lock_failures = 10;
  options.lock_time = seconds(300);
  options.forget_after = seconds(900);
  options.max_keys = 100;
  options.peer_max_delay = milliseconds(5000);
  return options;
}

enum class Then { kNothing, kFail, kSucceed };

// One attempt after `wait_ms`: admitted or held back, and how long its peer
// is to wait; then reported failed or right, or not at all.
struct Step {
  // Counted from the step before, not from the start of the script.
  int wait_ms;
  const char* user;
  const char* peer;
  bool admitted;
  // Compared only when the step is admitted, as Admit leaves the wait unset on a refusal.
  int peer_wait_ms = 0;
  // With kNothing the name keeps the charge made by Admit, while the peer gets none.
  Then then = Then::kNothing;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Applies to names and peers alike; a script sets it low to force records out.
  size_t max_keys = 100;
};

constexpr Then kFail = Then::kFail;
constexpr Then kSucceed = Then::kSucceed;

TEST(LoginThrottleTest, HoldsBackAsScripted) {
  // In the peer script, five failures give a delay of 1000 ms doubled twice, 4000; 500 ms later
  // 3500 are left. A sixth would give 8000, cut to 5000. In the last script, u3 is the third name
  // in a memory of two, so ann's record is dropped and she is admitted again without waiting.
  const std::vector<Case> cases = {
      {"three free attempts, then a doubling delay for the name from any peer",
       {{0, "ann", "p1", true}, {0, "ann", "p2", true}, {0, "ann", "p3", true}, {0, "ann", "p4", false},
        {999, "ann", "p5", false}, {1, "ann", "p6", true}, {1999, "ann", "p7", false}, {1, "ann", "p8", true},
        {3999, "ann", "p9", false}, {1, "ann", "p10", true}}},
      {"a peer's failures slow it, up to the longest wait, and never hold it back",
       {{0, "u1", "p", true, 0, kFail}, {0, "u2", "p", true, 0, kFail}, {0, "u3", "p", true, 0, kFail},
        {0, "u4", "p", true, 1000, kFail}, {0, "", "p", true, 2000, kFail}, {500, "u5", "p", true, 3500, kFail},
        {0, "u6", "p", true, 5000, kFail}, {0, "u7", "p", true, 5000, kFail}, {0, "u8", "p", true, 5000},
        {0, "u9", "q", true, 0}}},
      {"attempts in progress cost the peer nothing",
       {{0, "u1", "p", true}, {0, "u2", "p", true}, {0, "u3", "p", true}, {0, "u4", "p", true},
        {0, "u5", "p", true, 0, kSucceed}, {0, "u6", "p", true, 0}}},
      {"a held-back attempt is not counted",
       {{0, "ann", "p1", true}, {0, "ann", "p2", true}, {0, "ann", "p3", true}, {500, "ann", "p4", false},
        {500, "ann", "p5", true}, {2000, "ann", "p6", true}}},
      {"success clears the name",
       {{0, "ann", "p", true}, {0, "ann", "p", true}, {0, "ann", "p", true, 0, kSucceed}, {0, "ann", "q", true},
        {0, "ann", "q", true}, {0, "ann", "q", true}, {0, "ann", "q", false}}},
      {"a name quiet for the forget time starts afresh",
       {{0, "ann", "p1", true}, {0, "ann", "p2", true}, {0, "ann", "p3", true}, {0, "ann", "p4", false},
        {900000, "ann", "p5", true}, {0, "ann", "p6", true}, {0, "ann", "p7", true}, {0, "ann", "p8", false}}},
      {"the least recently tried keys make room when memory is full",
       {{0, "ann", "p1", true}, {0, "ann", "p1", true}, {0, "ann", "p1", true}, {0, "ann", "p1", false},
        {0, "u2", "p2", true}, {0, "u3", "p3", true}, {0, "ann", "p1", true}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ThrottleOptions options = Options();
    options.max_keys = c.max_keys;
    LoginThrottle throttle(clock, options);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      clock.Advance(milliseconds(step.wait_ms));
      // Admit never gives a negative wait, so a wait it failed to write would show up as -1.
      milliseconds peer_wait(-1);
      EXPECT_EQ(throttle.Admit(step.user, step.peer, &peer_wait), step.admitted) << "step " << i;
      if (step.admitted) {
        EXPECT_EQ(milliseconds(step.peer_wait_ms), peer_wait) << "step " << i;
      }
      if (step.then == Then::kFail) throttle.Failed(step.peer);
      if (step.then == Then::kSucceed) throttle.Succeeded(step.user);
    }
  }
}

TEST(LoginThrottleTest, TenFailuresLockTheNameForTheLockTime) {
  FakeClock clock;
  LoginThrottle throttle(clock, Options());
  milliseconds peer_wait;
  // The doubling delays stay under 100 s up to the tenth failure.
  for (int i = 0; i < 10; ++i) {
    // The longest hold in this loop follows the ninth attempt: 1 s doubled six times, 64 s.
    clock.Advance(seconds(100));
    ASSERT_TRUE(throttle.Admit("ann", "peer" + std::to_string(i), &peer_wait)) << i;
  }
  // The tenth attempt came 1000 s into the test, so the lock runs to 1300 s and this is 1299 s.
  clock.Advance(seconds(299));
  std::chrono::steady_clock::duration held{};
  EXPECT_FALSE(throttle.Admit("ann", "fresh-peer", &peer_wait, &held));
  // What is left of the lock, for the page to say.
  EXPECT_EQ(seconds(1), held);
  clock.Advance(seconds(1));
  // A hold that ends exactly now no longer holds. Only 300 s have passed, short of the 900 s for
  // forgetting, so this attempt raises the count to 11.
  EXPECT_TRUE(throttle.Admit("ann", "fresh-peer", &peer_wait));
  // Still at the lock count: the next failure locks again at once.
  EXPECT_FALSE(throttle.Admit("ann", "other-peer", &peer_wait));
}

}  // namespace
}  // namespace login
}  // namespace torq
