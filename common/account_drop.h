// Leaving root for good, as the server's processes that face the network
// or run a user's requests do.
#ifndef TORQ_COMMON_ACCOUNT_DROP_H_
#define TORQ_COMMON_ACCOUNT_DROP_H_

#include "common/status.h"
#include "common/user_db.h"

namespace torq {

enum class GroupsOfAccount {
  kMemberships,  // every group /etc/group lists the account in (a person)
  kOwnOnly,      // its primary group alone (a system account)
};

// Becomes `account`: its groups, then its gid and uid as the real, effective
// and saved ids. Then proves the way back is closed: setuid(0) and
// setgid(0) fail, and no capability is left. Refuses an account of uid 0.
// A process that runs as the account already keeps its groups.
Status DropToAccount(const SystemUser& account, GroupsOfAccount groups);

// No program it executes gains privileges (PR_SET_NO_NEW_PRIVS), and it
// dumps no core and cannot be traced by the account's other processes.
Status ConfineProcess();

// True when the process holds no capability in any of its sets.
bool HoldsNoCapability();

}  // namespace torq

#endif  // TORQ_COMMON_ACCOUNT_DROP_H_
