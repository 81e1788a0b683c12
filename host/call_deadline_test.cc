// `torq-webapi call` on a module that never answers: 1000 at the limit, and
// the process ends.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/subprocess.h"

namespace {

TEST(CallDeadlineTest, AHangingModuleAnswers1000AndTheProcessEnds) {
  torq::test::RunResult result =
      torq::test::RunProgram({TORQ_WEBAPI_BIN, "call", "--module-dir", TORQ_HANGING_MODULE_DIR, "--api", "Test.Hang",
                              "--version", "1", "--method", "hang", "--request-timeout", "1"});
  EXPECT_EQ(result.out, "{\"success\":false,\"error\":{\"code\":1000}}\n") << result.err;
  EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
