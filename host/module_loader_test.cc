/*
 * Runs the registry on prebuilt shared objects, one sound and the others each with a defect, and
 * on copies of the sound one in a temporary directory. The first fixture loads the whole directory
 * before each test and keeps the rejection text, so tests can compare what is served with what was
 * reported. The second gives each test a file whose name and mode it may change without touching
 * the built module.
 */
#include "host/module_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "host/host_errors.h"

namespace torq {
namespace host {
namespace {

class LoadedTestModules : public ::testing::Test {
 protected:
  // Holds although most files are refused, because a rejected module does not make LoadDirectory
  // fail.
  void SetUp() override { ASSERT_TRUE(registry_.LoadDirectory(TORQ_TEST_MODULE_DIR, rejections_).ok()); }

  ModuleRegistry registry_;
  std::ostringstream rejections_;
};

TEST_F(LoadedTestModules, TheSoundModuleServesDespiteTheDefectiveOnes) {
  // Counts only accepted modules, so one defective library kept by mistake would show here.
  EXPECT_EQ(registry_.module_count(), 1u);
  const MethodLookup lookup = registry_.Find("Test.Good", 1, "echo");
  ASSERT_TRUE(lookup.ok());
  EXPECT_NE(lookup.route().entry, nullptr);
  EXPECT_NE(lookup.route().check, nullptr);
}

// Each defect must be reported with its exact reason, and a refused module must leave none of its
// rows behind, not even the good ones before the bad row.
TEST_F(LoadedTestModules, EachDefectiveModuleIsNamedWithItsDefect) {
  const struct {
    const char* file;
    const char* reason;
    const char* api;
  } cases[] = {
      {"defect_NoTerminator.so", "method table has no terminator within 4096 rows", "Test.NoTerminator"},
      {"defect_NullApi.so", "method table row 2 has no API name", "Test.NullApi"},
      {"defect_NullEntry.so", "method table row 2 has no function", "Test.NullEntry"},
      {"defect_RepeatedRow.so", "method table row 2 repeats \"Test.RepeatedRow\" version 1 method \"m\"",
       "Test.RepeatedRow"},
      {"defect_NullTable.so", "method table is null", "Test.NullTable"},
      {"defect_NullCheckMethod.so", "check table row 1 has no method name", "Test.NullCheckMethod"},
      {"defect_NullCheckFn.so", "check table row 2 has no function", "Test.NullCheckFn"},
      {"missing_check_table.so", "does not export GetAPICheckTable", "Test.MissingSymbol"},
      {"zz_duplicate.so", "serves \"Test.Good\" version 1 method \"alice_only\", already served by good.so",
       "Test.Good"},
  };
  const std::string text = rejections_.str();
  for (const auto& c : cases) {
    // The search adds a newline to this text, so the reason must also end its line.
    const std::string line =
        std::string("module ") + TORQ_TEST_MODULE_DIR + "/" + c.file + " rejected: " + c.reason;
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << text;
    // The duplicate's API is excepted, since good.so rightly serves it.
    if (std::string(c.api) != "Test.Good") {
      EXPECT_EQ(registry_.Find(c.api, 1, "m").error(), kHostNoSuchAPI) << c.api;
    }
  }
  // When dlopen fails the reason is the C library's own wording, so only the part before it is
  // compared.
  EXPECT_NE(text.find("module " TORQ_TEST_MODULE_DIR "/junk.so rejected: "), std::string::npos) << text;
}

// The expected code shows how far each lookup got: a wrong API hides the other parts, and a
// version is judged only once API and method match. Zero stands for a route that was found.
TEST_F(LoadedTestModules, MatchesApiVersionAndMethodExactly) {
  const struct {
    const char* api;
    int version;
    const char* method;
    int error;
  } cases[] = {
      {"Test.Good", 2, "echo", 0},
      {"test.good", 1, "echo", kHostNoSuchAPI},
      {"Test.Good ", 1, "echo", kHostNoSuchAPI},
      {"Test", 1, "echo", kHostNoSuchAPI},
      {"", 1, "echo", kHostNoSuchAPI},
      {"Test.Good", 1, "Echo", kHostNoSuchMethod},
      {"Test.Good", 1, "ech", kHostNoSuchMethod},
      {"Test.Good", 1, "ghost", kHostNoSuchMethod},  // a check row alone
      {"Test.Good", 3, "echo", kHostVersionNotSupported},
      {"Test.Good", 0, "echo", kHostVersionNotSupported},
      {"Test.Good", 2, "throw", kHostVersionNotSupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_.Find(c.api, c.version, c.method).error(), c.error)
        << c.api << " " << c.version << " " << c.method;
  }
}

// A temporary directory with one copy of the sound module in it.
class ModuleCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/torq_host_loader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/copy.so";
    // A copy, because the tests rename the file and change its mode.
    std::filesystem::copy_file(TORQ_TEST_GOOD_MODULE, path_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(ModuleCopy, AModuleWritableByOthersIsRefused) {
  // 0646 gives others read and write, which sets the bit the loader refuses. chmod sets it
  // regardless of the umask.
  ASSERT_EQ(chmod(path_.c_str(), 0646), 0);
  ModuleRegistry registry;
  const torq::Status s = registry.LoadModule(path_);
  EXPECT_EQ(s.message(), "module " + path_ + " rejected: writable by others");
  // The file is otherwise sound, so a missing API shows that the refusal stopped the load.
  EXPECT_EQ(registry.Find("Test.Good", 1, "echo").error(), kHostNoSuchAPI);
}

TEST_F(ModuleCopy, HiddenAndOtherFilesAreNotLoaded) {
  // Renaming leaves no copy.so behind, so the directory holds just the two names to be passed
  // over.
  std::filesystem::rename(path_, dir_ + "/.hidden.so");
  std::filesystem::copy_file(TORQ_TEST_GOOD_MODULE, dir_ + "/good.so.bak");
  ModuleRegistry registry;
  std::ostringstream rejections;
  ASSERT_TRUE(registry.LoadDirectory(dir_, rejections).ok());
  EXPECT_EQ(registry.module_count(), 0u);
  // A skipped file is not a rejected one, so nothing may be reported.
  EXPECT_EQ(rejections.str(), "");
}

// A file's name is anyone's who can write the directory: a newline in it
// must not start a line of the log.
TEST_F(ModuleCopy, ARefusedNameIsOneEscapedLine) {
  // The name still ends in ".so", so the loader does not skip it; the mode set below then gets it
  // refused and its name printed.
  const std::string forged = dir_ + "/x\nforged: line.so";
  std::filesystem::rename(path_, forged);
  ASSERT_EQ(chmod(forged.c_str(), 0646), 0);
  ModuleRegistry registry;
  std::ostringstream rejections;
  ASSERT_TRUE(registry.LoadDirectory(dir_, rejections).ok());
  const std::string text = rejections.str();
  // The one newline is the one LoadDirectory writes after the message.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
  EXPECT_NE(text.find("x\\x0Aforged: line.so"), std::string::npos) << text;
}

TEST(ModuleRegistryTest, AnUnreadableDirectoryFails) {
  ModuleRegistry registry;
  std::ostringstream rejections;
  // Unlike a bad module, an unreadable directory fails the call itself.
  EXPECT_FALSE(registry.LoadDirectory("/nonexistent/torq/modules", rejections).ok());
  EXPECT_EQ(registry.Find("Test.Good", 1, "echo").error(), kHostNoSuchAPI);
}

}  // namespace
}  // namespace host
}  // namespace torq
