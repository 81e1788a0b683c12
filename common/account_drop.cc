/*
 * Switches the process to another account for good, and separately limits what it and the programs
 * it executes can gain. DropToAccount skips the switch when RunsAs already finds all six ids in
 * place, but the checks after it run on both paths. Success therefore rests on the ids and
 * capabilities read back from the kernel, not on the return values of the set calls. An error
 * after the switch has begun leaves the process partly changed, so a caller cannot carry on as if
 * nothing happened.
 */
#include "common/account_drop.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torq {

namespace {

Status Failed(const std::string& what) { return Status::PermissionDenied(what + ": " + std::strerror(errno)); }

bool RunsAs(const SystemUser& account) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  // Ids that cannot be read count as not matching, which makes the final check in DropToAccount
  // refuse.
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == account.uid && euid == account.uid && suid == account.uid && rgid == account.gid &&
         egid == account.gid && sgid == account.gid;
}

Status SetGroups(const SystemUser& account, GroupsOfAccount groups) {
  const int rc = groups == GroupsOfAccount::kMemberships ? initgroups(account.name.c_str(), account.gid)
                                                         : setgroups(1, &account.gid);
  return rc == 0 ? Status::OK() : Failed("cannot take the groups of " + account.name);
}

}  // namespace

bool HoldsNoCapability() {
  // Pid 0 means the calling thread. Version 3 splits the 64 capability bits over two 32-bit words,
  // so data is an array and the loop reads both.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& set : data) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) return false;
  }
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    // For a number the running kernel does not know, prctl returns -1, which counts as not held.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) return false;
  }
  return true;
}

Status DropToAccount(const SystemUser& account, GroupsOfAccount groups) {
  if (account.uid == 0) return Status::PermissionDenied("the account " + account.name + " is root's uid");
  if (!RunsAs(account)) {
    // Groups and gid go first: once setresuid gives up uid 0, the process may no longer change
    // either.
    Status s = SetGroups(account, groups);
    if (!s.ok()) return s;
    if (setresgid(account.gid, account.gid, account.gid) != 0) return Failed("cannot take gid of " + account.name);
    if (setresuid(account.uid, account.uid, account.uid) != 0) return Failed("cannot take uid of " + account.name);
  }
  // Each of these must fail now; one that works is a way back to root.
  if (setuid(0) == 0 || (account.gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) || !RunsAs(account) ||
      !HoldsNoCapability()) {
    return Status::PermissionDenied("the drop to " + account.name + " left a way back to root");
  }
  return Status::OK();
}

Status ConfineProcess() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Failed("cannot forbid new privileges");
  // Unlike no_new_privs, which survives execve, this flag may be set again by an execve, so it
  // covers the program that is running now.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Failed("cannot make the process undumpable");
  return Status::OK();
}

}  // namespace torq
