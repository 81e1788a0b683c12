#include "serve/serve_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/login_user.h"

namespace TORQ {

torq::Status LookUpServedUser(const std::string& name, ServedUser* user) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return torq::Status::IOError("cannot read the user database: " + std::string(std::strerror(rc)));
    if (found == nullptr) return torq::Status::NotFound("no user named '" + name + "'");
    *user = ServedUser{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir};
    return torq::Status::OK();
  }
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
  if (requested.has_value() && *requested != self) {
    return torq::Status::PermissionDenied("only root may serve another user than itself ('" + self + "')");
  }
  return LookUpServedUser(self, user);
}

}  // namespace TORQ
