#include "serve/login_request.h"

#include <optional>
#include <utility>

#include "host/host_errors.h"
#include "serve/http_request.h"

namespace torq {
namespace host {

bool ReadLoginForm(MHD_Connection* connection, const std::string& body, LoginForm* form) {
  FormFields fields;
  const bool read = IsSameOriginFetch(connection) && ReadForm(connection, body, &fields);
  std::optional<std::string> user;
  bool repeated = false;
  for (auto& [name, value] : fields) {
    if (name == "username") {
      repeated |= user.has_value();
      user = value;
    } else if (name == "password") {
      repeated |= form->password != nullptr;
      form->password = std::make_shared<login::Secret>(value);
    }
    Wipe(&value);
  }
  if (!read || repeated || !user.has_value() || form->password == nullptr) return false;
  form->user = *user;
  return true;
}

std::function<Reply()> LoginCheck(login::LoginGate* gate, SessionAccess* access, LoginForm form, std::string peer,
                                  std::string person) {
  return [gate, access, form = std::move(form), peer = std::move(peer), person = std::move(person)]() {
    switch (gate->Attempt(form.user, *form.password, peer, person)) {
      case login::LoginOutcome::kAccepted:
        return access->StartSession(form.user);
      case login::LoginOutcome::kThrottled: {
        // The name's hold-back doubles up to the lock time: a minute is a
        // fair first wait to tell.
        Reply throttled = Refusal(429, kHostTooManyLogins);
        throttled.headers = {{"Retry-After", "60"}};
        return throttled;
      }
      case login::LoginOutcome::kRefused:
        break;
    }
    return Refusal(401, kHostNotAuthenticated);
  };
}

}  // namespace host
}  // namespace torq
