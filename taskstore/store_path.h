// Where a user's task store lives, and which user names may have one.
#ifndef TORQ_TASKSTORE_STORE_PATH_H_
#define TORQ_TASKSTORE_STORE_PATH_H_

#include <string>

namespace KEL {

// Empty, longer than 64 bytes, a leading '.' or '-', or a byte outside
// A-Z a-z 0-9 . _ @ - : no store.
bool IsValidStoreUserName(const std::string& user_name);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_STORE_PATH_H_
