// The one user a `serve` process serves.
#ifndef TORQ_SERVE_SERVE_USER_H_
#define TORQ_SERVE_SERVE_USER_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/status.h"
#include "common/user_db.h"

namespace torq {
namespace host {

using ServedUser = torq::SystemUser;

// The user with this name in the system's user database.
torq::Status LookUpServedUser(const std::string& name, ServedUser* user);

// Root serves the user it names (a name is required then); anyone else
// serves himself, and naming another user is refused.
torq::Status SelectServedUser(uid_t caller, const std::optional<std::string>& requested, ServedUser* user);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_USER_H_
