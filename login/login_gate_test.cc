/*
 * Drives a LoginGate with a scripted authenticator and checks both the outcome and how long it
 * took. Two kinds of time are at work. The throttle's delays and locks on a name run on the
 * FakeClock, which a test moves by hand, while the refusal floor and the wait put on a peer pass
 * in real time and are measured with steady_clock. The authenticator's list of checked names tells
 * a refusal made by the gate itself from one that went through a password check.
 */
#include "login/login_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "login/fake_clock.h"

namespace torq {
namespace login {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Accepted logins have to finish within this time and refusals have to outlast it, so a check that
// slept this long would break the first test.
constexpr milliseconds kFloor{150};

// Knows ann with the password "right"; "fault" makes the check itself fail.
class FakeAuthenticator : public Authenticator {
 public:
  Status Check(const std::string& user, const Secret& password, const std::string&) override {
    {
      // The lock covers the list alone. Sleeping under it would queue the checks one behind the
      // other, and the test of simultaneous attempts needs them to overlap.
      std::lock_guard<std::mutex> lock(mutex);
      checked.push_back(user);
    }
    std::this_thread::sleep_for(check_time);
    if (user == "fault") return Status::IOError("the check broke");
    // Besides ann, a name that begins with "user" passes with the right password, which gives the
    // tests as many valid users as they need: user0, user1 and so on.
    if ((user == "ann" || user.rfind("user", 0) == 0) && password.view() == "right") return Status::OK();
    return Status::PermissionDenied("wrong");
  }
  std::mutex mutex;
  std::vector<std::string> checked;
  milliseconds check_time{0};
};

LoginPolicy TestPolicy() {
  LoginPolicy policy;
  policy.refusal_floor = kFloor;
  policy.denied_users = {"root", "admin"};
  // A peer's wait is spent in real time, so it is capped low to keep the tests quick.
  policy.throttle.peer_max_delay = milliseconds(200);
  return policy;
}

class LoginGateTest : public ::testing::Test {
 protected:
  // Passes `peer` both as the address and as the person the throttle counts by. Tests that need
  // the two to differ call Attempt themselves.
  LoginOutcome TimedAttempt(const std::string& user, const std::string& password, const std::string& peer,
                            milliseconds* took) {
    // Real time, not clock_: the fake clock stands still during an attempt and would show no wait
    // at all.
    const auto started = steady_clock::now();
    const LoginOutcome outcome = gate_.Attempt(user, Secret(password), peer, peer);
    *took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
    return outcome;
  }

  // The order matters: gate_ is built from the three members above it, so they must be constructed
  // first.
  FakeClock clock_;
  FakeAuthenticator authenticator_;
  const LoginPolicy policy_ = TestPolicy();
  LoginGate gate_{&authenticator_, clock_, policy_};
};

TEST_F(LoginGateTest, RightPasswordIsAcceptedWithoutTheFloor) {
  milliseconds took;
  EXPECT_EQ(TimedAttempt("ann", "right", "10.0.0.1", &took), LoginOutcome::kAccepted);
  EXPECT_LT(took, kFloor);
}

TEST_F(LoginGateTest, EveryRefusalLooksTheSameAndWaitsForTheFloor) {
  struct Case {
    const char* user;
    const char* password;
    // False for names the gate turns down by itself: the denied ones, the empty one and the
    // malformed ones. They must still take as long as a failed check.
    bool reaches_check;
  };
  const std::vector<Case> cases = {
      {"ann", "wrong", true},    {"nobody-here", "right", true}, {"fault", "right", true},
      {"root", "right", false},  {"admin", "right", false},      {"", "right", false},
      {"../ann", "right", false}, {"-ann", "right", false},      {"ann\n", "right", false},
  };
  int peer = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Emptied for each case, so that the size below is 1 or 0 for this attempt alone.
    authenticator_.checked.clear();
    milliseconds took;
    // A peer and a name of its own each time: the throttle stays out of it.
    EXPECT_EQ(TimedAttempt(c.user, c.password, "10.0.1." + std::to_string(++peer), &took), LoginOutcome::kRefused);
    EXPECT_GE(took, kFloor);
    EXPECT_EQ(authenticator_.checked.size(), c.reaches_check ? 1u : 0u);
  }
}

TEST_F(LoginGateTest, ThrottledNameIsRefusedEvenWithTheRightPasswordUntilItsTimeIsUp) {
  milliseconds took;
  // Three failures are what it takes to hold the name. The next attempt comes from another peer,
  // which shows that the hold lies on the name and not on the address.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(TimedAttempt("ann", "wrong", "10.0.2.1", &took), LoginOutcome::kRefused);
  authenticator_.checked.clear();
  EXPECT_EQ(TimedAttempt("ann", "right", "10.0.2.2", &took), LoginOutcome::kThrottled);
  // A held attempt must not reach the password check, or guessing could go on during the delay.
  EXPECT_TRUE(authenticator_.checked.empty());
  // Moves the fake clock just to the end of the delay, so the same attempt now passes without any
  // real waiting.
  clock_.Advance(policy_.throttle.first_delay);
  EXPECT_EQ(TimedAttempt("ann", "right", "10.0.2.2", &took), LoginOutcome::kAccepted);
}

// Guesses at one name sent at once are all counted against it; right
// logins of many names sent at once from one peer are none of them held.
TEST_F(LoginGateTest, AttemptsSentAtOnceCountAgainstTheirNameOnly) {
  // Keeps the first checks open while the other attempts arrive. The gate then has to count
  // attempts still under way, since none has failed yet.
  authenticator_.check_time = milliseconds(100);
  struct Case {
    const char* name;
    bool one_user;
    const char* password;
    size_t checked;
    int throttled;
  };
  // Of ten guesses at ann, 3 are checked and 7 held, the same three that a name gets one after
  // another. Ten right logins spread over user0 to user9 give each name one attempt, so 10 are
  // checked and 0 held.
  for (const Case& c : {Case{"guesses at ann", true, "wrong", 3, 7}, Case{"right logins", false, "right", 10, 0}}) {
    SCOPED_TRACE(c.name);
    authenticator_.checked.clear();
    std::vector<std::thread> attempts;
    std::mutex mutex;
    int throttled = 0;
    for (int i = 0; i < 10; ++i) {
      // `i` is captured by value because the loop changes it; the rest may go by reference because
      // the threads are joined before it goes out of scope.
      attempts.emplace_back([&, i] {
        const std::string user = c.one_user ? "ann" : "user" + std::to_string(i);
        // The attempt runs before the lock is taken. Under the lock the ten would go one by one.
        const bool held = gate_.Attempt(user, Secret(c.password), "10.0.5.1", "10.0.5.1") == LoginOutcome::kThrottled;
        std::lock_guard<std::mutex> lock(mutex);
        throttled += held ? 1 : 0;
      });
    }
    for (std::thread& attempt : attempts) attempt.join();
    EXPECT_EQ(authenticator_.checked.size(), c.checked);
    EXPECT_EQ(throttled, c.throttled);
  }
}

// The throttle counts by person: one person's flood of failures slows her
// own attempts, never locks her out, and leaves another person's login,
// from the same address, answered at once.
TEST_F(LoginGateTest, APersonsFailuresSlowHerAloneAndNeverLockHerOut) {
  milliseconds took;
  std::vector<std::thread> flood;
  // Twice the failures that lock a name, each with a name of its own, so that they add up against
  // the person uid:1001 and against no single name.
  for (int i = 0; i < 2 * policy_.throttle.lock_failures; ++i) {
    flood.emplace_back([this, i] {
      EXPECT_EQ(gate_.Attempt("guess" + std::to_string(i), Secret("wrong"), "127.0.0.1", "uid:1001"),
                LoginOutcome::kRefused);
    });
  }
  for (std::thread& attempt : flood) attempt.join();
  const auto started = steady_clock::now();
  // Same address as the flood but another person, so neither the peer's wait nor the floor may
  // show in the time taken.
  EXPECT_EQ(gate_.Attempt("ann", Secret("right"), "127.0.0.1", "uid:1000"), LoginOutcome::kAccepted);
  EXPECT_LT(steady_clock::now() - started, kFloor);
  // The flooding person again, with a right password: accepted, but after the longest wait a peer
  // can get.
  EXPECT_EQ(TimedAttempt("user1", "right", "uid:1001", &took), LoginOutcome::kAccepted);
  EXPECT_GE(took, policy_.throttle.peer_max_delay);
}

TEST_F(LoginGateTest, LockedNameStaysRefusedForTheLockTime) {
  milliseconds took;
  for (int i = 0; i < policy_.throttle.lock_failures; ++i) {
    // Lets the delay from the failures before run out. Without this step the attempt would come
    // back as kThrottled, unchecked, and not count as another failure.
    clock_.Advance(std::chrono::seconds(100));
    ASSERT_EQ(TimedAttempt("ann", "wrong", "10.0.3." + std::to_string(i), &took), LoginOutcome::kRefused) << i;
  }
  // One second short of the lock's end the right password is still held; at exactly lock_time it
  // passes, so the held attempt in between did not prolong the lock.
  clock_.Advance(policy_.throttle.lock_time - std::chrono::seconds(1));
  EXPECT_EQ(TimedAttempt("ann", "right", "10.0.4.1", &took), LoginOutcome::kThrottled);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(TimedAttempt("ann", "right", "10.0.4.1", &took), LoginOutcome::kAccepted);
}

}  // namespace
}  // namespace login
}  // namespace torq
