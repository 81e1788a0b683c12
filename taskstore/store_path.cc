/*
 * Admits a user name by an allow list of ASCII bytes, so that a slash, a NUL or a non-ASCII byte
 * never becomes part of a store's path.
 */
#include "taskstore/store_path.h"

namespace KEL {

bool IsValidStoreUserName(const std::string& user_name) {
  if (user_name.empty() || user_name.size() > 64) return false;
  if (user_name[0] == '.' || user_name[0] == '-') return false;
  for (unsigned char c : user_name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '@' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace KEL
