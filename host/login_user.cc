/*
 * Settles which user name a request runs for, and which host code answers when there is none.
 * SelectLoginUser looks nothing up itself: it decides from the names and the root flag it is
 * given, and LoginRefusalCode translates its refusals.
 */
#include "host/login_user.h"

#include <unistd.h>

#include "common/user_db.h"
#include "host/host_errors.h"

namespace torq {
namespace host {

torq::Status UserNameOf(uid_t uid, std::string* name) {
  torq::SystemUser user;
  torq::Status s = torq::LookUpUserById(uid, &user);
  if (s.ok()) *name = user.name;
  return s;
}

std::optional<std::string> CallerName() {
  std::string name;
  if (!UserNameOf(getuid(), &name).ok()) return std::nullopt;
  return name;
}

torq::Status SelectLoginUser(bool caller_is_root, const std::optional<std::string>& caller,
                             const std::optional<std::string>& requested, std::string* login_user) {
  // An unknown caller differs from every requested name, so unless it is root it is refused here
  // even when it asks for alice.
  if (requested.has_value() && !caller_is_root && requested != caller) {
    return torq::Status::PermissionDenied("only root may name another user");
  }
  // The requested name is not looked up, so one without an account is accepted here.
  if (requested.has_value()) {
    *login_user = *requested;
    return torq::Status::OK();
  }
  if (!caller.has_value()) return torq::Status::NotFound("the caller has no name in the user database");
  *login_user = *caller;
  return torq::Status::OK();
}

int LoginRefusalCode(const torq::Status& refusal) {
  // Meant for refusals only: any status but PermissionDenied gives 1004, and OK would too.
  return refusal.code() == torq::Status::Code::kPermissionDenied ? kHostNotPermitted : kHostNotAuthenticated;
}

}  // namespace host
}  // namespace torq
