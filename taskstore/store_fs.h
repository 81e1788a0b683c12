// The files of a user's store: which user, where, and whether they may be
// trusted. Readers only look; producers create what is missing.
#ifndef TORQ_TASKSTORE_STORE_FS_H_
#define TORQ_TASKSTORE_STORE_FS_H_

#include <sys/types.h>

#include <string>

#include "common/status.h"
#include "common/user_db.h"

namespace KEL {

// Its home comes from the password database, never from $HOME.
using StoreUser = torq::SystemUser;

// InvalidArgument for a name that may have no store, NotFound for one the
// password database does not know.
torq::Status LookupStoreUser(const std::string& name, StoreUser* user);

// $KEL_TASK_ROOT, else the default for that user.
std::string StoreRootOf(const StoreUser& user);

// The path of the user's existing store file, after checking its directory
// and file. NotFound when there is no store yet. Creates nothing.
torq::Status LocateStoreFile(const StoreUser& user, std::string* db_path);

// Creates the root, the user's directory (0700) and an empty database file
// (0600) as far as they are missing, owned by the user, then makes the same
// checks as LocateStoreFile.
torq::Status CreateStoreFile(const StoreUser& user, std::string* db_path);

// The same for another database file of the user's directory, named
// `file_name` (a plain name, no '/'), with the same checks and modes.
torq::Status LocateUserFile(const StoreUser& user, const char* file_name, std::string* db_path);
torq::Status CreateUserFile(const StoreUser& user, const char* file_name, std::string* db_path);

// For root, before it switches to `user` to create the user's store: when
// the store root is outside the user's home and is a directory that only
// root may write, makes <root>/<user> there (0700, owned by the user)
// unless it exists, through descriptors opened without following links.
// Does nothing otherwise: what the user may create, the user's own process
// creates after the switch.
torq::Status MakeUserDirInRootsRoot(const StoreUser& user);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_STORE_FS_H_
