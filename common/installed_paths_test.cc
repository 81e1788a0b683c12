/*
 * Tests the path rules against a made-up layout in a temporary directory, so no installed package
 * is needed. The fixture creates a single helper, because the choice between helper and program
 * directory depends on which files exist. The last test uses the real built layout and the running
 * test program.
 */
#include "common/installed_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace torq {
namespace {

// An installed layout below a directory of the test's own, with one helper.
class InstalledPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/installed_paths_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    layout_ = {root_ + "/usr/bin", root_ + "/usr/libexec/torq", root_ + "/usr/lib/x86_64-linux-gnu/torq/modules",
               root_ + "/etc/torq/webapi.conf"};
    std::filesystem::create_directories(layout_.helper_dir);
    // An empty file is enough, as the lookup asks whether the path exists and never runs it.
    const int fd = open((layout_.helper_dir + "/torq-pam-check").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  InstallLayout layout_;
};

TEST_F(InstalledPathsTest, InstalledProgramsFindHelpersInTheHelperDirectoryAndCommandsInThePrograms) {
  // Neither path is created: the executable's own path is judged by its text. Both kinds of caller
  // must get the same answers.
  for (const std::string& self : {layout_.program_dir + "/torq-webapi", layout_.helper_dir + "/torq-webapi-serve"}) {
    SCOPED_TRACE(self);
    EXPECT_TRUE(IsInstalled(layout_, self));
    EXPECT_EQ(ProgramPathFor(layout_, self, "torq-pam-check"), layout_.helper_dir + "/torq-pam-check");
    // No helper has this name, so the lookup falls back to the program directory.
    EXPECT_EQ(ProgramPathFor(layout_, self, "torq-webapi"), layout_.program_dir + "/torq-webapi");
    EXPECT_EQ(ModuleDirFor(layout_, self), layout_.module_dir);
  }
}

TEST_F(InstalledPathsTest, ABuildTreeKeepsEverythingBesideTheProgram) {
  // A build tree that happens to lie below the install prefix is no install.
  const std::string self = root_ + "/usr/src/torq/build/bin/torq-webapi";
  // The directory has to equal one of the layout's; lying somewhere below root_/usr is not enough.
  EXPECT_FALSE(IsInstalled(layout_, self));
  EXPECT_EQ(ProgramPathFor(layout_, self, "torq-pam-check"), root_ + "/usr/src/torq/build/bin/torq-pam-check");
  EXPECT_EQ(ModuleDirFor(layout_, self), root_ + "/usr/src/torq/build/modules");
  EXPECT_EQ(ProgramPathFor(layout_, "", "torq-pam-check"), "");
  EXPECT_EQ(ModuleDirFor(layout_, ""), "");
}

TEST(BuiltLayoutTest, ThisTestRunsFromTheBuildTree) {
  // Fails when the test program itself is run from one of the install directories.
  EXPECT_FALSE(IsInstalled(InstallLayout::Built(), SelfExecutablePath()));
  EXPECT_TRUE(std::filesystem::path(InstallLayout::Built().module_dir).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(SelfExecutablePath(), "/proc/self/exe"));
}

}  // namespace
}  // namespace torq
