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

ThrottleOptions Options() {
  ThrottleOptions options;
  options.free_failures = 3;
  options.first_delay = milliseconds(1000);
  options.lock_failures = 10;
  options.lock_time = seconds(300);
  options.forget_after = seconds(900);
  options.max_keys = 100;
  return options;
}

// One attempt after `wait_ms`: admitted or held back. `succeed` reports the
// admitted attempt as right.
struct Step {
  int wait_ms;
  const char* user;
  const char* peer;
  bool admitted;
  bool succeed = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t max_keys = 100;
};

TEST(LoginThrottleTest, HoldsBackAsScripted) {
  const std::vector<Case> cases = {
      {"three free failures, then a doubling delay for the name from any peer",
       {{0, "ann", "p1", true}, {0, "ann", "p2", true}, {0, "ann", "p3", true}, {0, "ann", "p4", false},
        {999, "ann", "p5", false}, {1, "ann", "p6", true}, {1999, "ann", "p7", false}, {1, "ann", "p8", true},
        {3999, "ann", "p9", false}, {1, "ann", "p10", true}}},
      {"one peer trying many names is held back",
       {{0, "u1", "p", true}, {0, "u2", "p", true}, {0, "u3", "p", true}, {0, "u4", "p", false},
        {0, "", "p", false}, {1000, "u5", "p", true}}},
      {"an invalid name counts against the peer alone",
       {{0, "", "p", true}, {0, "", "p", true}, {0, "", "p", true}, {0, "", "q", true}, {0, "", "p", false}}},
      {"a held-back attempt is not counted",
       {{0, "ann", "p1", true}, {0, "ann", "p2", true}, {0, "ann", "p3", true}, {500, "ann", "p4", false},
        {500, "ann", "p5", true}, {2000, "ann", "p6", true}}},
      {"success clears the name and takes back one charge of the peer",
       {{0, "ann", "p", true}, {0, "ann", "p", true}, {0, "ann", "p", true, true}, {0, "ann", "q", true},
        {0, "bob", "p", true}, {0, "bob", "p", false}}},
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
      EXPECT_EQ(throttle.Admit(step.user, step.peer), step.admitted) << "step " << i;
      if (step.succeed) throttle.Succeeded(step.user, step.peer);
    }
  }
}

TEST(LoginThrottleTest, TenFailuresLockTheNameForTheLockTime) {
  FakeClock clock;
  LoginThrottle throttle(clock, Options());
  // The doubling delays stay under 100 s up to the tenth failure.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(seconds(100));
    ASSERT_TRUE(throttle.Admit("ann", "peer" + std::to_string(i))) << i;
  }
  clock.Advance(seconds(299));
  std::chrono::steady_clock::duration wait{};
  EXPECT_FALSE(throttle.Admit("ann", "fresh-peer", &wait));
  // What is left of the lock, for the page to say.
  EXPECT_EQ(seconds(1), wait);
  clock.Advance(seconds(1));
  EXPECT_TRUE(throttle.Admit("ann", "fresh-peer"));
  // Still at the lock count: the next failure locks again at once.
  EXPECT_FALSE(throttle.Admit("ann", "other-peer"));
}

}  // namespace
}  // namespace login
}  // namespace torq
