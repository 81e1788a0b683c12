#include "host/login_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/host_errors.h"

namespace TORQ {

torq::Status UserNameOf(uid_t uid, std::string* name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return torq::Status::IOError(std::strerror(rc));
    if (found == nullptr) return torq::Status::NotFound("no user with id " + std::to_string(uid));
    *name = found->pw_name;
    return torq::Status::OK();
  }
}

int SelectLoginUser(bool caller_is_root, const std::optional<std::string>& caller,
                    const std::optional<std::string>& requested, std::string* login_user) {
  if (requested.has_value() && !caller_is_root && requested != caller) return kHostNotPermitted;
  if (requested.has_value()) {
    *login_user = *requested;
    return 0;
  }
  if (!caller.has_value()) return kHostNotAuthenticated;
  *login_user = *caller;
  return 0;
}

}  // namespace TORQ
