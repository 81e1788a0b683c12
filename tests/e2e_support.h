// What the end-to-end tests share: throwaway users, a private task root, and
// running `torq-webapi call` with the built module.
#ifndef TORQ_TESTS_E2E_SUPPORT_H_
#define TORQ_TESTS_E2E_SUPPORT_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/subprocess.h"

namespace TORQ {
namespace e2e {

extern const char kApi[];

// A system user of this test alone, removed when the object goes.
class TestUser {
 public:
  static std::unique_ptr<TestUser> Create();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  const Identity& identity() const { return identity_; }

 private:
  explicit TestUser(std::string name) : name_(std::move(name)) {}

  std::string name_;
  Identity identity_{0, 0};
};

// Each test gets its own task root (KEL_TASK_ROOT), in this process too.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::vector<std::string> CallArgs(int version, const std::string& method,
                                           const std::string& api = kApi);
  static std::vector<std::string> AsUser(std::vector<std::string> argv, const std::string& user);
  RunResult Call(const std::vector<std::string>& argv,
                 const std::optional<Identity>& identity = std::nullopt);

  std::string task_root_;
  std::vector<std::string> env_;
};

// The one reply line, parsed; null (and a test failure) when it is not one
// line of JSON.
Json::Value ReplyOf(const RunResult& result);
void ExpectSuccess(const RunResult& result);
void ExpectError(const RunResult& result, int code);

// Creates a task with the data record in the user's store below
// KEL_TASK_ROOT; its identifier, empty (and a test failure) on error.
std::string CreateTaskFor(const std::string& user, const Json::Value& data,
                          const std::string& prefix = "Brackenmoor_");

}  // namespace e2e
}  // namespace TORQ

#endif  // TORQ_TESTS_E2E_SUPPORT_H_
