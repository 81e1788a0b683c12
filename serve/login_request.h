// POST /login of a server of logins: the form's name and password, and
// the check of them by the login gate, which may take the refusal delay.
#ifndef TORQ_SERVE_LOGIN_REQUEST_H_
#define TORQ_SERVE_LOGIN_REQUEST_H_

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "login/login_gate.h"
#include "login/secret.h"
#include "serve/http_reply.h"
#include "serve/session_access.h"

namespace torq {
namespace host {

// A login form is a name and a password: anything longer is not one.
constexpr size_t kMaxLoginBodyBytes = 4096;

struct LoginForm {
  std::string user;
  std::shared_ptr<login::Secret> password;
};

// "username" and "password", each once, from a same-origin page; the
// body's copies of the password are wiped. False otherwise.
bool ReadLoginForm(MHD_Connection* connection, const std::string& body, LoginForm* form);

// The check of `form` from the address `peer`, of `person`, for a thread
// that may wait: a started session, 429 when throttled, else 401.
std::function<Reply()> LoginCheck(login::LoginGate* gate, SessionAccess* access, LoginForm form, std::string peer,
                                  std::string person);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_LOGIN_REQUEST_H_
