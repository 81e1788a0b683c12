// The open database behind a TaskMgr and its task handles.
#ifndef TORQ_TASKSTORE_STORE_H_
#define TORQ_TASKSTORE_STORE_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "taskstore/history.h"
#include "taskstore/json_text.h"
#include "taskstore/sqlite_util.h"

namespace KEL {

// The store format this library reads and writes (PRAGMA user_version).
constexpr int64_t kStoreVersion = 1;

// Corruption unless the connection holds a store of kStoreVersion in whole
// pages with exactly our schema (CheckStoreSchema); `path` names the file.
torq::Status CheckStoreFormat(sqlite3* db, const std::string& path);

struct TaskRow {
  int64_t created = 0;
  bool finished = false;
};

// Reading side of one user's store. Its statements are prepared once and
// kept; properties are read from the file at each call. A failed read
// counts as "nothing there" and the first one is logged. Not thread-safe.
class Store {
 public:
  // Opens the user's existing store; creates nothing.
  static torq::Status Open(const std::string& user_name, std::shared_ptr<Store>* store);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Identifiers in ascending byte order; with a prefix, only those that
  // begin with it, ASCII case ignored. Empty after a failed read.
  Json::Value ListIds(const char* prefix);
  bool FindTask(const char* id, TaskRow* row);
  // Null when absent, not valid JSON, or unreadable.
  Json::Value ReadProperty(const std::string& id, const char* name);
  // Every property of the task by name, parsed like ReadProperty.
  Json::Value ReadProperties(const std::string& id);
  // False when nothing was deleted.
  bool DeleteTask(const std::string& id);
  // Keeps a disposed task's final records in the user's history, which the
  // first one creates; the history stays open while the store is. A history
  // that cannot be opened is tried once, and the first failure is logged.
  torq::Status KeepFinalRecords(const FinishedTaskRecord& record);

 private:
  Store(SqliteDb db, std::string path, std::string user_name);
  torq::Status PrepareStatements();
  void NoteFailure(int rc, const char* what);

  SqliteDb db_;
  std::string path_;
  Statement list_ids_;
  Statement find_task_;
  Statement read_property_;
  Statement read_properties_;
  Statement delete_task_;
  JsonParser parser_;
  bool failure_logged_ = false;
  std::string user_name_;
  std::unique_ptr<History> history_;  // opened by the first disposal
  torq::Status history_status_;
  bool history_failure_logged_ = false;
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_STORE_H_
