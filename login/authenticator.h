// Tells whether a password opens a user's account now.
#ifndef TORQ_LOGIN_AUTHENTICATOR_H_
#define TORQ_LOGIN_AUTHENTICATOR_H_

#include <string>

#include "common/status.h"
#include "login/secret.h"

namespace torq {
namespace login {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // OK when the password is the user's and her account may log in now;
  // PermissionDenied for a refusal, whatever its kind; another code when the
  // check itself failed. The message never holds the password. `peer` is the
  // client's address, for the system's records.
  virtual Status Check(const std::string& user, const Secret& password, const std::string& peer) = 0;
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_AUTHENTICATOR_H_
