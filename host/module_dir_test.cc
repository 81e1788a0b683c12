/*
 * Checks the order of precedence for the module directory, and that the process can find its own
 * executable.
 */
#include "host/module_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace torq {
namespace host {
namespace {

TEST(ResolveModuleDirTest, FlagThenEnvironmentThenBesideTheProgram) {
  EXPECT_EQ(ResolveModuleDir(std::string("/flag"), "/env", "/opt/torq/bin/torq-webapi"), "/flag");
  EXPECT_EQ(ResolveModuleDir(std::nullopt, "/env", "/opt/torq/bin/torq-webapi"), "/env");
  EXPECT_EQ(ResolveModuleDir(std::nullopt, "", "/opt/torq/bin/torq-webapi"), "/opt/torq/modules");
  EXPECT_EQ(ResolveModuleDir(std::nullopt, nullptr, "/opt/torq/bin/torq-webapi"), "/opt/torq/modules");
  // With no source left to derive a directory from, the result is empty rather than a relative
  // guess.
  EXPECT_EQ(ResolveModuleDir(std::nullopt, nullptr, ""), "");
}

TEST(SelfExecutablePathTest, IsThisTestProgram) {
  const std::string self = SelfExecutablePath();
  ASSERT_FALSE(self.empty());
  // Compares the files the two paths lead to, not their spelling.
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
}

}  // namespace
}  // namespace host
}  // namespace torq
