// The system's user database (passwd), read the one way every program here
// reads it.
#ifndef TORQ_COMMON_USER_DB_H_
#define TORQ_COMMON_USER_DB_H_

#include <sys/types.h>

#include <string>

#include "common/status.h"

namespace torq {

struct SystemUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};

// NotFound when the database has no such user, IOError (with the cause, also
// left in errno) when it cannot be read.
Status LookUpUserByName(const std::string& name, SystemUser* user);
Status LookUpUserById(uid_t uid, SystemUser* user);

// The name of the user the process runs as (its effective user id).
Status InvokingUserName(std::string* name);

}  // namespace torq

#endif  // TORQ_COMMON_USER_DB_H_
