/*
 * Gives tests throwaway surroundings and a way around the store's own code. Scoped objects set up
 * a directory, an environment variable, a log sink or a system account and undo it when destroyed;
 * child processes run commands or functions, if need be as another user; and plain SQLite writes
 * and reads stores directly. Failures come back as values, such as an exit code, false, an empty
 * path or an "error: " text, so callers have to check them.
 */
#include "taskstore/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "taskstore/store_log.h"

namespace KEL {
namespace testing {
namespace {

// A file that cannot be opened reads as empty, the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

// useradd and userdel fail while another process holds the password files'
// lock; tests of other folders may be adding users at the same time.
int RunWithRetries(const std::vector<std::string>& argv) {
  int code = -1;
  // The pauses add up to five seconds at most. Codes 6 and 9 return at once because trying again
  // would not change them.
  for (int attempt = 0; attempt < 50; ++attempt) {
    code = RunCommand(argv).exit_code;
    if (code == 0 || code == 6 || code == 9) return code;  // 6: no such user, 9: name in use
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return code;
}

}  // namespace

// The primary key (task_id, name) allows one value per name in each task.
const char kSchemaSql[] =
    "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL,"
    " finished INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelt-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy. If
  // it fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_value_ = old != nullptr;
  // Copied at once, since the setenv below may invalidate the pointer from getenv. had_value_
  // keeps a variable that was set but empty apart from one that was not set.
  if (had_value_) old_value_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// env_ takes its value from dir_, so dir_ has to be declared first. mkdtemp makes the directory
// 0700, hence the chmod.
ScopedTaskRoot::ScopedTaskRoot() : env_("KEL_TASK_ROOT", dir_.path().c_str()) { chmod(dir_.path().c_str(), 0755); }

LogCapture::LogCapture() {
  // The sink holds a pointer to this object, so the destructor must clear it. It does not bring
  // back an earlier sink, so captures must not be nested.
  internal::SetLogSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
}

LogCapture::~LogCapture() { internal::SetLogSinkForTesting(nullptr); }

// Output goes to files rather than pipes, so a child can write any amount without the parent
// having to drain it. Exit code 126 means the child could not be set up, 127 that the command
// could not be executed.
CommandResult RunCommand(const std::vector<std::string>& argv, uid_t uid, gid_t gid) {
  CommandResult result;
  TempDir output;
  const std::string out_path = output.path() + "/out";
  const std::string err_path = output.path() + "/err";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the change of user, who could not enter the caller's 0700 directory; the open
    // descriptors stay usable afterwards.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (uid != static_cast<uid_t>(-1) && !BecomeUser(uid, gid)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return result;
  result.exit_code = WaitFor(pid);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips the parent's exit handlers, buffered output and destructors, which the child has
  // inherited. Only the low eight bits of the body's result reach the caller.
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  return WaitFor(pid);
}

bool BecomeUser(uid_t uid, gid_t gid) {
  // The order is forced: once the uid is given up, the process may no longer change its groups.
  // Setting the real, effective and saved ids together leaves no way back.
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// The process id in the name keeps test programs running side by side apart. ok_ is set only by
// the last step, so any early return leaves the user marked unusable.
TestUser::TestUser(const std::string& tag, const std::string& home)
    : name_("kelt" + std::to_string(getpid()) + tag), home_(home) {
  if (RunWithRetries({"/usr/sbin/useradd", "-M", "-N", "-d", home_, "-s", "/usr/sbin/nologin", name_}) != 0) return;
  if (!LookupUser(name_, &uid_, &gid_)) return;
  std::error_code ignored;
  std::filesystem::create_directories(home_, ignored);
  ok_ = chown(home_.c_str(), uid_, gid_) == 0 && chmod(home_.c_str(), 0755) == 0;
}

TestUser::~TestUser() { RunWithRetries({"/usr/sbin/userdel", name_}); }

bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves `found` null, so both
  // are tested.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *uid = entry.pw_uid;
  *gid = entry.pw_gid;
  return true;
}

std::string CurrentUserName() {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return entry.pw_name;
}

bool WriteStoreBySql(const std::string& root, const std::string& user, const std::string& sql) {
  const std::string dir = root + "/" + user;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string path = dir + "/tasks.db";
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // SQLite usually hands back a handle even when opening fails, so it is closed on either path;
  // closing null does nothing.
  sqlite3_close(db);
  return ok && chmod(path.c_str(), 0600) == 0;
}

std::string QuerySql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  // Opened read-only so that a wrong path gives an error instead of a new, empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = "error: open";
  } else {
    // Each row overwrites the one before, which leaves the last; a query without rows gives an
    // empty string.
    auto callback = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "NULL";
      return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), callback, &result, &error) != SQLITE_OK) {
      result = std::string("error: ") + (error != nullptr ? error : "?");
    }
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return result;
}

std::vector<std::string> Strings(const Json::Value& array) {
  std::vector<std::string> out;
  for (const Json::Value& item : array) out.push_back(item.asString());
  return out;
}

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // The error-code overloads end the walk at the first failure instead of throwing, so a missing
  // directory gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    names.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing
}  // namespace KEL
