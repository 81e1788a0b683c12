/*
 * Picks the account to serve from the caller's uid and an optional requested name, then fills it
 * in from the user database.
 */
#include "serve/serve_user.h"

#include "host/login_user.h"

namespace torq {
namespace host {

torq::Status LookUpServedUser(const std::string& name, ServedUser* user) {
  return torq::LookUpUserByName(name, user);
}

torq::Status SelectServedUser(uid_t caller, const std::optional<std::string>& requested, ServedUser* user) {
  if (caller == 0) {
    if (!requested.has_value()) {
      return torq::Status::InvalidArgument("running as root, name the user to serve with --user NAME");
    }
    return LookUpServedUser(*requested, user);
  }
  std::string self;
  torq::Status s = UserNameOf(caller, &self);
  if (!s.ok()) return s;
  // A differing name is refused before it is looked up, so the answer is the same whether or not
  // that user exists.
  if (requested.has_value() && *requested != self) {
    return torq::Status::PermissionDenied("only root may serve another user than itself ('" + self + "')");
  }
  return LookUpServedUser(self, user);
}

}  // namespace host
}  // namespace torq
