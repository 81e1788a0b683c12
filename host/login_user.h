// Who a request runs for.
#ifndef TORQ_HOST_LOGIN_USER_H_
#define TORQ_HOST_LOGIN_USER_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/status.h"

namespace torq {
namespace host {

// The name of the user with this id in the system's user database.
torq::Status UserNameOf(uid_t uid, std::string* name);

// The name of the user who runs this process (its real id), unknown when
// the user database has none.
std::optional<std::string> CallerName();

// The login user of a request made by `caller` (unknown when the user
// database has no name for it): the caller itself, or `requested` when root
// asks for it. Anyone may name itself. PermissionDenied when someone else
// than root names another user, NotFound when no user can be told.
torq::Status SelectLoginUser(bool caller_is_root, const std::optional<std::string>& caller,
                             const std::optional<std::string>& requested, std::string* login_user);

// The host error code of a refusal by SelectLoginUser.
int LoginRefusalCode(const torq::Status& refusal);

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_LOGIN_USER_H_
