// A clock that moves only when a test says so.
#ifndef TORQ_LOGIN_FAKE_CLOCK_H_
#define TORQ_LOGIN_FAKE_CLOCK_H_

#include "login/clock.h"

namespace torq {
namespace login {

class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  TimePoint now_ = TimePoint() + std::chrono::hours(24);
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_FAKE_CLOCK_H_
