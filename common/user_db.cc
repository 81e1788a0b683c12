/*
 * Looks up passwd entries with the reentrant getpwnam_r and getpwuid_r. Both public lookups wrap
 * their call in a lambda and hand it to Read, which owns the buffer, retries when it is too small
 * and turns the outcome into a Status; InvokingUserName goes through the lookup by id.
 */
#include "common/user_db.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace torq {

namespace {

// Entries of a directory service can be large; this bounds the buffer grown
// on ERANGE.
constexpr size_t kMaxPasswdBuffer = 1u << 20;

// The name service may answer "not found" with any of these.
bool MeansNoSuchUser(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

using Reader = std::function<int(passwd*, char*, size_t, passwd**)>;

Status Read(const Reader& read, const std::string& who, SystemUser* user) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 is the start then.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // Doubling from 16384 reaches the 1 MiB bound in six steps; ERANGE even there ends as an
  // IOError.
  while ((rc = read(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < kMaxPasswdBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  // The entry's strings point into the buffer, so they are copied into *user before it goes.
  if (found != nullptr) {
    *user = SystemUser{entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir != nullptr ? entry.pw_dir : "",
                       entry.pw_shell != nullptr ? entry.pw_shell : ""};
    return Status::OK();
  }
  if (MeansNoSuchUser(rc)) return Status::NotFound("no user " + who);
  errno = rc;
  return Status::IOError("cannot read the user database: " + std::string(std::strerror(rc)));
}

}  // namespace

Status LookUpUserByName(const std::string& name, SystemUser* user) {
  return Read([&](passwd* entry, char* buffer, size_t size,
                  passwd** found) { return getpwnam_r(name.c_str(), entry, buffer, size, found); },
              "named '" + name + "'", user);
}

Status LookUpUserById(uid_t uid, SystemUser* user) {
  return Read([&](passwd* entry, char* buffer, size_t size,
                  passwd** found) { return getpwuid_r(uid, entry, buffer, size, found); },
              "with id " + std::to_string(uid), user);
}

Status InvokingUserName(std::string* name) {
  SystemUser self;
  Status s = LookUpUserById(geteuid(), &self);
  if (s.ok()) *name = self.name;
  return s;
}

}  // namespace torq
