/*
 * Stores are built and inspected here with plain SQLite, beside the task store's own code, so a
 * test can set up or check a file independently of it. ScopedTaskRoot points KEL_TASK_ROOT at a
 * fresh directory, below which WriteStoreBySql places a user's database and QuerySql reads it
 * back. KeepFinalRecords goes through KEL::History instead. LogCapture takes over the log sink for
 * as long as it lives.
 */
#include "testsupport/task_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "taskstore/store_log.h"

namespace torq {
namespace test {

// SQLite acts on the ON DELETE CASCADE only on connections that have foreign_keys switched on.
const char kSchemaSql[] =
    "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL,"
    " finished INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

// dir_ is declared before env_, so the path exists when the variable is set, and the variable is
// put back before the directory goes.
ScopedTaskRoot::ScopedTaskRoot() : env_("KEL_TASK_ROOT", dir_.path().c_str()) { chmod(dir_.path().c_str(), 0755); }

LogCapture::LogCapture() {
  // The sink holds a pointer to this object, so the destructor has to take it out before lines_ is
  // gone.
  KEL::internal::SetLogSink([this](const std::string& line) { lines_.push_back(line); });
}

LogCapture::~LogCapture() { KEL::internal::SetLogSink(nullptr); }

bool WriteStoreBySql(const std::string& root, const std::string& user, const std::string& sql) {
  const std::string dir = root + "/" + user;
  // An existing directory is accepted, so a second call can run more SQL on the same store. Only
  // the last level is made: root must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string path = dir + "/tasks.db";
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // Closed after a failed open too, since SQLite usually hands out a handle even then; closing
  // null does nothing.
  sqlite3_close(db);
  return ok && chmod(path.c_str(), 0600) == 0;
}

std::string QuerySql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = "error: open";
  } else {
    // Called once per row, each overwriting the last: rows 3 and 5 give "5". No rows give an empty
    // string, and an SQL NULL gives "NULL".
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

// The prefix adds seven bytes: path_size 3 gives "/share/ppp", ten bytes long.
Json::Value SampleRecord(int seq, size_t path_size) {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "start";
  data["version"] = 1;
  data["seq"] = seq;
  data["path"] = "/share/" + std::string(path_size, 'p');
  return data;
}

std::vector<std::string> Strings(const Json::Value& array) {
  std::vector<std::string> out;
  for (const Json::Value& item : array) out.push_back(item.asString());
  return out;
}

// A directory that can't be opened gives an empty list, and an error midway ends the walk with the
// names found so far.
std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    names.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status KeepFinalRecords(const std::string& user_name, const std::vector<KEL::FinishedTaskRecord>& records) {
  std::unique_ptr<KEL::History> history;
  Status s = KEL::History::OpenOrCreate(user_name, &history);
  if (!s.ok()) return s;
  return history->Keep(records);
}

}  // namespace test
}  // namespace torq
