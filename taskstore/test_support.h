// Helpers shared by the task store tests: temporary roots, captured log
// lines, child processes and throw-away system users.
#ifndef TORQ_TASKSTORE_TEST_SUPPORT_H_
#define TORQ_TASKSTORE_TEST_SUPPORT_H_

#include <json/value.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace KEL {
namespace testing {

// A fresh directory, removed with everything below it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or with a null value unsets) an environment variable for the
// object's life.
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

// A temporary KEL_TASK_ROOT, mode 0755 so that other users can reach their
// own stores below it.
class ScopedTaskRoot {
 public:
  ScopedTaskRoot();
  const std::string& path() const { return dir_.path(); }
  std::string StorePath(const std::string& user) const { return path() + "/" + user + "/tasks.db"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The task store's log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs a program with the current environment; uid/gid other than -1 run
// it as that user.
CommandResult RunCommand(const std::vector<std::string>& argv, uid_t uid = static_cast<uid_t>(-1),
                         gid_t gid = static_cast<gid_t>(-1));

// Runs `body` in a forked child and returns its exit code (128 + signal).
int RunInChild(const std::function<int()>& body);

// Switches the calling process to the user for good; false on failure.
bool BecomeUser(uid_t uid, gid_t gid);

// A system user "kelt<pid><tag>" with the given home (created, owned by
// the user), deleted again at the end. Needs root.
class TestUser {
 public:
  TestUser(const std::string& tag, const std::string& home);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

std::string CurrentUserName();
bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid);

// Makes <root>/<user>/tasks.db (0700/0600, owned by the caller) and runs
// `sql` on it with plain SQLite; false on any error.
bool WriteStoreBySql(const std::string& root, const std::string& user, const std::string& sql);

// The documented schema with its version, for stores made by hand.
extern const char kSchemaSql[];

// Runs SQL on an existing database file; returns the first column of the
// last row, or "error: ..." on failure.
std::string QuerySql(const std::string& db_path, const std::string& sql);

// The strings of a JSON array, in order.
std::vector<std::string> Strings(const Json::Value& array);

// Names (recursively, relative) of everything below `dir`, sorted.
std::vector<std::string> ListTree(const std::string& dir);

}  // namespace testing
}  // namespace KEL

#endif  // TORQ_TASKSTORE_TEST_SUPPORT_H_
