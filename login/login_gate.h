// The one door to a login: deny list, throttle, password check, and the
// same answer after the same delay for every refusal.
#ifndef TORQ_LOGIN_LOGIN_GATE_H_
#define TORQ_LOGIN_LOGIN_GATE_H_

#include <chrono>
#include <string>
#include <vector>

#include "login/authenticator.h"
#include "login/clock.h"
#include "login/secret.h"
#include "login/throttle.h"

namespace torq {
namespace login {

enum class LoginOutcome {
  kAccepted,
  kRefused,    // whatever the reason: the server answers 401, code 1004
  kThrottled,  // too many failures of this name: 429, code 1007
};

struct LoginPolicy {
  std::vector<std::string> denied_users{"root"};
  // Every refusal returns no sooner than this after the attempt began.
  std::chrono::milliseconds refusal_floor{1000};
  ThrottleOptions throttle;
};

// Thread-safe; an attempt blocks its caller for the check and, when
// refused, up to the floor.
class LoginGate {
 public:
  // `authenticator` and `clock` outlive the gate; the clock drives the
  // throttle, the floor is waited for in real time.
  LoginGate(Authenticator* authenticator, const Clock& clock, const LoginPolicy& policy);

  // `peer` is the client's address without its port, for the password
  // check and the log; `person` is who the client is (see the server's
  // peer identity), whom the throttle counts by. A
  // throttled name is answered at once and never reaches the password
  // check, so a right password does not lift the throttle; a peer's past
  // failures only make its attempt wait first.
  // `*wait` (when given) is how long a throttled name is still held back.
  LoginOutcome Attempt(const std::string& user, const Secret& password, const std::string& peer,
                       const std::string& person, std::chrono::steady_clock::duration* wait = nullptr);

 private:
  // Why not, for the log; empty when the password check may go ahead.
  std::string RefusalBeforeCheck(const std::string& user) const;

  Authenticator* authenticator_;
  const LoginPolicy policy_;
  LoginThrottle throttle_;
};

// The names a login may carry: 1 to 64 bytes of A-Z a-z 0-9 . _ @ -, not
// beginning with '.' or '-' (those that can have a task store).
bool IsLoginName(const std::string& user);

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_LOGIN_GATE_H_
