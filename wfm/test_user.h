// Test support for identity switches: a throwaway system user, and a forked
// child in which a switch cannot leak into the test process.
#ifndef TORQ_WFM_TEST_USER_H_
#define TORQ_WFM_TEST_USER_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace wfm_test {

// A user `<prefix><pid>_<n>` with its own primary group and one supplementary
// group `<prefix>g<pid>_<n>`, both removed again by the destructor. Needs root.
class TestUser {
 public:
  explicit TestUser(const std::string& prefix);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // False when the user could not be created; the other members are then unset.
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  gid_t supplementary_gid() const { return supplementary_gid_; }

 private:
  std::string name_;
  std::string group_;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t supplementary_gid_ = 0;
};

// Runs `body` in a forked child and returns what it reported: empty when all
// its checks held, else their failures (or how the child died).
std::string InChild(const std::function<std::string()>& body);

}  // namespace wfm_test

#endif  // TORQ_WFM_TEST_USER_H_
