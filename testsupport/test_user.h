// Throwaway system users for tests that need root.
#ifndef TORQ_TESTSUPPORT_TEST_USER_H_
#define TORQ_TESTSUPPORT_TEST_USER_H_

#include <sys/types.h>

#include <string>

#include "testsupport/subprocess.h"

namespace torq {
namespace test {

struct TestUserOptions {
  // A home directory to make (mode 0755, owned by the user) and record in the
  // account; removed with the user when it was made here. Empty: none.
  std::string home;
  // Adds a group `<prefix>g<pid>_<serial>` that the user is a member of.
  bool supplementary_group = false;
};

// The user `<prefix><pid>_<serial>` (the serial counts the users of this
// process), with a primary group of its own and no login shell; removed
// again, with the groups made for it, by the destructor. Needs root.
// Parallel tests may hold the account files' lock; it is waited for.
class TestUser {
 public:
  explicit TestUser(const std::string& prefix, const TestUserOptions& options = TestUserOptions());
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // False when the user could not be made; the ids are then unset.
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  Identity identity() const { return Identity{uid_, gid_}; }
  const std::string& home() const { return home_; }
  gid_t supplementary_gid() const { return supplementary_gid_; }

 private:
  bool AddGroup();
  bool AddUser();
  bool MakeHome();

  std::string name_;
  std::string group_;  // the supplementary group, empty when none was asked for
  std::string home_;
  bool made_home_ = false;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t supplementary_gid_ = 0;
};

// The ids of the named user; false when there is none.
bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid);
// The name of the effective user; empty when it has none.
std::string CurrentUserName();

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_TEST_USER_H_
