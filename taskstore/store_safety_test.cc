// Stores that a careful daemon must not trust, and names that must not
// reach the file system: neither the reader nor the producer opens them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "taskstore/kel_task.h"
#include "taskstore/store_fs.h"
#include "taskstore/store_path.h"
#include "taskstore/task_writer.h"
#include "testsupport/scoped_env.h"
#include "testsupport/task_store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

using ::testing::SizeIs;
using torq::test::ScopedTaskRoot;

// One way to spoil a working store. The test gives each entry a fresh store, so no entry has to
// undo its change.
struct Tampering {
  const char* name;
  // Giving a file away takes root, so these entries are passed over in other runs.
  bool needs_root;  // chown to another owner
  // Spoils the store whose directory and file are given; `spare` is a free
  // directory for moved-away originals.
  void (*spoil)(const std::string& dir, const std::string& file, const std::string& spare);
};

// The original stays whole behind the link, so a refusal comes from the link and not from missing
// data.
void MoveAndLink(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
}

// Each entry changes one property of either the directory or the file and leaves the owner's own
// access in place where it changes a mode. For example 0703 adds write for others but none for the
// group, so the two bits are tested apart.
const Tampering kTamperings[] = {
    {"directory is a symbolic link", false,
     [](const std::string& dir, const std::string&, const std::string& spare) { MoveAndLink(dir, spare + "/dir"); }},
    {"directory writable by group", false,
     [](const std::string& dir, const std::string&, const std::string&) { chmod(dir.c_str(), 0770); }},
    {"directory writable by others", false,
     [](const std::string& dir, const std::string&, const std::string&) { chmod(dir.c_str(), 0703); }},
    {"directory owned by another user", true,
     [](const std::string& dir, const std::string&, const std::string&) { ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0); }},
    {"file is a symbolic link", false,
     [](const std::string&, const std::string& file, const std::string& spare) { MoveAndLink(file, spare + "/db"); }},
    {"file writable by group", false,
     [](const std::string&, const std::string& file, const std::string&) { chmod(file.c_str(), 0620); }},
    {"file writable by others", false,
     [](const std::string&, const std::string& file, const std::string&) { chmod(file.c_str(), 0602); }},
    {"file owned by another user", true,
     [](const std::string&, const std::string& file, const std::string&) { ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0); }},
};

// What a refusing opener might be tempted to repair: link, mode and owner. Contents are not
// compared here.
struct Snapshot {
  bool is_link = false;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const Snapshot& other) const {
    return is_link == other.is_link && mode == other.mode && uid == other.uid;
  }
};

// lstat describes a link itself, where stat would follow it and hide the swap. A missing path
// gives mode 0, which no existing file has, because st_mode includes the file type bits.
Snapshot Take(const std::string& path) {
  struct stat st;
  Snapshot snapshot;
  if (lstat(path.c_str(), &st) == 0) snapshot = {S_ISLNK(st.st_mode), st.st_mode, st.st_uid};
  return snapshot;
}

// The <root> of the named user's store; false for an invalid or unknown name.
bool StoreRootOfName(const std::string& user_name, std::string* root) {
  StoreUser user;
  if (!LookupStoreUser(user_name, &user).ok()) return false;
  *root = StoreRootOf(user);
  return true;
}

// Spoils a working store that holds one task, then opens it as a reader and as a producer. The
// task makes the empty answer meaningful: a reader that accepted the store would list it.
TEST(StoreSafetyTest, UntrustedDirectoryOrFileIsNeitherReadNorWritten) {
  const std::string user = torq::test::CurrentUserName();
  for (const Tampering& tampering : kTamperings) {
    SCOPED_TRACE(tampering.name);
    // Passing over one entry, rather than skipping the test, keeps the entries that need no root
    // running.
    if (tampering.needs_root && geteuid() != 0) continue;
    ScopedTaskRoot root;
    torq::test::TempDir spare;
    std::string id;
    {
      // This scope closes the writer before the store is spoiled, so nothing below works through a
      // connection opened earlier.
      std::unique_ptr<TaskWriter> writer;
      ASSERT_TRUE(TaskWriter::Open(user, &writer).ok());
      ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
    }
    const std::string dir = root.path() + "/" + user;
    const std::string file = dir + "/tasks.db";
    tampering.spoil(dir, file, spare.path());
    // Taken after the spoiling, because the comparison is about what the two openers do.
    const Snapshot dir_before = Take(dir);
    // When the directory is the link, lstat still follows it in the middle of this path and
    // reports the real file.
    const Snapshot file_before = Take(file);

    torq::test::LogCapture log;
    {
      TaskMgr mgr(user.c_str());
      EXPECT_EQ(mgr.getAllTaskId().size(), 0u);
      EXPECT_EQ(std::unique_ptr<Task>(mgr.getTask(id.c_str())), nullptr);
    }
    // Two queries on one reader, yet a single line: the refusal is reported once per reader.
    EXPECT_THAT(log.lines(), SizeIs(1));
    std::unique_ptr<TaskWriter> writer;
    torq::Status s = TaskWriter::Open(user, &writer);
    EXPECT_EQ(s.code(), torq::Status::Code::kPermissionDenied) << s.ToString();
    EXPECT_EQ(writer, nullptr);
    EXPECT_TRUE(Take(dir) == dir_before);
    EXPECT_TRUE(Take(file) == file_before);
  }
}

// The names cover the empty string, slashes, a leading dot or dash, a space, a tab, bytes above
// 0x7F, a colon, and 65 letters against the limit of 64.
TEST(StoreSafetyTest, NamesThatCannotHaveAStoreTouchNothing) {
  ScopedTaskRoot root;
  const std::string long_name(65, 'a');
  for (const char* name : {"", "a/b", "..", "../escape", ".hidden", "-x", "a b", "tab\t", "caf\xc3\xa9", "a:b",
                           long_name.c_str()}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsValidStoreUserName(name));
    torq::test::LogCapture log;
    {
      TaskMgr mgr(name);
      EXPECT_EQ(mgr.getAllTaskId().size(), 0u);
    }
    EXPECT_THAT(log.lines(), SizeIs(1));
    std::unique_ptr<TaskWriter> writer;
    EXPECT_EQ(TaskWriter::Open(name, &writer).code(), torq::Status::Code::kInvalidArgument);
    std::string store_root;
    // The lookup itself refuses the name, so no root path is worked out for it.
    EXPECT_FALSE(StoreRootOfName(name, &store_root));
  }
  // One root serves the whole loop, so a trace left by any of the names would show here.
  EXPECT_TRUE(torq::test::ListTree(root.path()).empty());
  struct stat st;
  // ListTree looks below the root, so a name that climbs out of it needs a look of its own.
  EXPECT_NE(lstat((root.path() + "/../escape").c_str(), &st), 0);
  TaskMgr null_name(nullptr);
  EXPECT_EQ(null_name.getAllTaskId().size(), 0u);
}

// A dash is refused only as the first byte, so "x-" passes, as do names made of digits. The 64
// letters sit exactly on the limit.
TEST(StorePathTest, ValidNames) {
  for (const char* name : {"root", "a", "A.b_c@d-e", "user.name", "x-", "1000"}) {
    EXPECT_TRUE(IsValidStoreUserName(name)) << name;
  }
  EXPECT_TRUE(IsValidStoreUserName(std::string(64, 'a')));
}

TEST(StorePathTest, RootFollowsTheVariableElseTheUser) {
  std::string root;
  {
    torq::test::ScopedEnv env("KEL_TASK_ROOT", "/srv/kel");
    ASSERT_TRUE(StoreRootOfName("root", &root));
    EXPECT_EQ(root, "/srv/kel");
  }
  torq::test::ScopedEnv unset("KEL_TASK_ROOT", nullptr);
  // Set to a recognizable path, so that a root taken from the environment instead of the user's
  // account would show in the result.
  torq::test::ScopedEnv home("HOME", "/root-home-is-not-used");
  ASSERT_TRUE(StoreRootOfName("root", &root));
  EXPECT_EQ(root, "/var/lib/kel/tasks");
  uid_t uid = 0;
  gid_t gid = 0;
  // The expected path holds where the account's home is /nonexistent; without such an account the
  // step is left out.
  if (torq::test::LookupUser("nobody", &uid, &gid)) {
    ASSERT_TRUE(StoreRootOfName("nobody", &root));
    EXPECT_EQ(root, "/nonexistent/.local/state/kel/tasks");
  }
  EXPECT_FALSE(StoreRootOfName("keltnosuchuser", &root));
}

}  // namespace
}  // namespace KEL
