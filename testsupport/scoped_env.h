// Environment variables for the length of a test.
#ifndef TORQ_TESTSUPPORT_SCOPED_ENV_H_
#define TORQ_TESTSUPPORT_SCOPED_ENV_H_

#include <string>
#include <vector>

namespace torq {
namespace test {

// Sets (or with a null value unsets) an environment variable of this process
// for the object's life, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// This process's environment ("NAME=value" entries) without the named
// variables, for a child that must not inherit them.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SCOPED_ENV_H_
