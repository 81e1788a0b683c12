/*
 * Turns a posted login form into a reply in two steps. ReadLoginForm pulls the name and password
 * out on the connection's side; LoginCheck then packs them with the gate into a function that can
 * run later on another thread, without touching the connection.
 */
#include "serve/login_request.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "host/host_errors.h"
#include "serve/http_request.h"

namespace torq {
namespace host {

// form->password must be null on entry, or the first password counts as a repeat. The loop runs
// even when reading failed, so that fields parsed before the failure are wiped too.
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

namespace {

// 429 with the real wait in whole seconds, rounded up, so that the page
// can say how long.
Reply Throttled(std::chrono::steady_clock::duration wait) {
  // 1.2 s becomes 2; a wait of 0 is raised to 1 below.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  Reply refused = Refusal(429, kHostTooManyLogins);
  refused.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, seconds)));
  return refused;
}

}  // namespace

// gate and access are borrowed and must outlive the returned function. std::function needs a
// copyable closure; copies share the one Secret through its shared_ptr.
std::function<Reply()> LoginCheck(login::LoginGate* gate, SessionAccess* access, LoginForm form, std::string peer,
                                  std::string person) {
  return [gate, access, form = std::move(form), peer = std::move(peer), person = std::move(person)]() {
    std::chrono::steady_clock::duration wait{};
    switch (gate->Attempt(form.user, *form.password, peer, person, &wait)) {
      case login::LoginOutcome::kAccepted:
        return access->StartSession(form.user);
      case login::LoginOutcome::kThrottled:
        return Throttled(wait);
      case login::LoginOutcome::kRefused:
        break;
    }
    return Refusal(401, kHostNotAuthenticated);
  };
}

}  // namespace host
}  // namespace torq
