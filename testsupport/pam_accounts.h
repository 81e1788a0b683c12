// Real logins for tests, as root: a PAM service file of the test's own, and
// passwords and account states of test users.
#ifndef TORQ_TESTSUPPORT_PAM_ACCOUNTS_H_
#define TORQ_TESTSUPPORT_PAM_ACCOUNTS_H_

#include <string>
#include <vector>

namespace torq {
namespace test {

// The service file `source` installed as /etc/pam.d/<name()>, a name of
// this process's own, and removed again.
class TestPamService {
 public:
  explicit TestPamService(const std::string& source);
  ~TestPamService();
  TestPamService(const TestPamService&) = delete;
  TestPamService& operator=(const TestPamService&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string path_;
  bool ok_ = false;
};

// chpasswd with NAME:PASSWORD; tried again while a parallel test holds the
// account files.
bool SetPassword(const std::string& user, const std::string& password);
// Runs an account tool (usermod, chage, ...), tried again the same way.
bool RunAccountTool(const std::vector<std::string>& argv);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_PAM_ACCOUNTS_H_
