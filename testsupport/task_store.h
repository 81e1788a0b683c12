// What the tests of the task store and its users share: temporary roots,
// captured log lines and stores written by hand.
#ifndef TORQ_TESTSUPPORT_TASK_STORE_H_
#define TORQ_TESTSUPPORT_TASK_STORE_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "common/status.h"
#include "taskstore/history.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace test {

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

// Makes <root>/<user>/tasks.db (0700/0600, owned by the caller) and runs
// `sql` on it with plain SQLite; false on any error.
bool WriteStoreBySql(const std::string& root, const std::string& user, const std::string& sql);

// The documented schema with its version, for stores made by hand.
extern const char kSchemaSql[];

// Runs SQL on an existing database file; returns the first column of the
// last row, or "error: ..." on failure.
std::string QuerySql(const std::string& db_path, const std::string& sql);

// A task's "data" record as the copy worker writes it; "seq" tells records
// apart and a path of `path_size` bytes gives them weight.
Json::Value SampleRecord(int seq, size_t path_size);

// The strings of a JSON array, in order.
std::vector<std::string> Strings(const Json::Value& array);

// Names (recursively, relative) of everything below `dir`, sorted.
std::vector<std::string> ListTree(const std::string& dir);

// Keeps the records in the user's history, which the first one creates, as
// a disposal does.
Status KeepFinalRecords(const std::string& user_name, const std::vector<KEL::FinishedTaskRecord>& records);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_TASK_STORE_H_
