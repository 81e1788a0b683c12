// Monotonic time for the login's timers, so that tests can drive them.
#ifndef TORQ_LOGIN_CLOCK_H_
#define TORQ_LOGIN_CLOCK_H_

#include <chrono>

namespace torq {
namespace login {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_CLOCK_H_
