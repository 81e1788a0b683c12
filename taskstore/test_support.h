// Helpers shared by the task store tests: temporary roots, captured log
// lines and stores written by hand. The generic pieces are in testsupport/.
#ifndef TORQ_TASKSTORE_TEST_SUPPORT_H_
#define TORQ_TASKSTORE_TEST_SUPPORT_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "common/status.h"
#include "taskstore/history.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace KEL {
namespace testing {

// A temporary KEL_TASK_ROOT, mode 0755 so that other users can reach their
// own stores below it.
class ScopedTaskRoot {
 public:
  ScopedTaskRoot();
  const std::string& path() const { return dir_.path(); }
  std::string StorePath(const std::string& user) const { return path() + "/" + user + "/tasks.db"; }

 private:
  torq::test::TempDir dir_;
  torq::test::ScopedEnv env_;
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

// The <root> of a user's store: $KEL_TASK_ROOT when set, else
// /var/lib/kel/tasks for root and <home>/.local/state/kel/tasks for any
// other user. False for an invalid or unknown user.
bool StoreRoot(const std::string& user_name, std::string* root);

// Keeps the records in the user's history, which the first one creates, as
// a disposal does.
torq::Status KeepFinalRecords(const std::string& user_name, const std::vector<FinishedTaskRecord>& records);

}  // namespace testing
}  // namespace KEL

#endif  // TORQ_TASKSTORE_TEST_SUPPORT_H_
