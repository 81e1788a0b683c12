// The open database behind a TaskMgr and its task handles.
#ifndef TORQ_TASKSTORE_STORE_H_
#define TORQ_TASKSTORE_STORE_H_

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/status.h"
#include "taskstore/history.h"
#include "taskstore/json_text.h"
#include "taskstore/removal_step.h"
#include "taskstore/sqlite_util.h"
#include "taskstore/wal_index_watch.h"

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
// kept. A failed read counts as "nothing there" and the first one is logged.
// Not thread-safe.
//
// Consecutive reads of a WAL store share one read transaction, so that a
// listing does not pay for one per call; it ends as soon as any connection
// commits (each read still sees every write finished before it), after
// kSnapshotBound so that checkpoints go on, and before this store writes.
// Removals are queued and committed together by FlushRemovals, at the
// latest when the store goes; until then this store's reads no longer see
// the queued tasks, and other connections still do.
class Store {
 public:
  // Opens the user's existing store; creates nothing.
  static torq::Status Open(const std::string& user_name, std::shared_ptr<Store>* store);
  // True when this open store may serve another request for `user_name`:
  // this process and its user opened it, the user's store path passes the
  // checks of a fresh open and names the very file, and its format still
  // holds (checked again whenever its schema changed).
  bool MayServeAgain(const std::string& user_name);
  // Ends the request's use: its removals commit, its snapshot ends.
  void EndRequest();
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
  // Queues the task's removal, `before_delete` (may be empty) to run first,
  // and `final_records` (when given) to be kept in the user's history.
  // False when the store holds no such task, it is queued already, or the
  // store cannot be written; with `final_records`, also once a read of this
  // request failed, as the records may then hold defaults.
  bool QueueRemoval(const std::string& id, RemovalStep before_delete,
                    std::optional<FinishedTaskRecord> final_records);
  // Commits the queued removals, in transactions of at most kRemovalChunk
  // tasks and about kRemovalChunkTime each, each followed by a pause as long
  // as it held the store (kPauseBetweenChunks at least), so that producers
  // find the store free at least half the time, however slow the machine. The final records of each chunk's tasks
  // are kept in one history transaction before that chunk; a task whose
  // records were not kept stays. Whatever is not committed stays.
  void FlushRemovals();

  static constexpr std::chrono::milliseconds kSnapshotBound{4};
  static constexpr size_t kRemovalChunk = 256;
  static constexpr std::chrono::milliseconds kRemovalChunkTime{2};
  static constexpr std::chrono::milliseconds kPauseBetweenChunks{1};

 private:
  struct QueuedRemoval {
    std::string id;
    RemovalStep before_delete;
    std::optional<FinishedTaskRecord> final_records;
    bool history_kept = false;
  };
  enum class ScanState { kClosed, kRow, kEnd, kError };

  Store(SqliteDb db, std::string path, std::string user_name, std::unique_ptr<WalIndexWatch> watch);
  // What MayServeAgain compares: the file, and its schema's version.
  torq::Status NoteIdentity();
  bool StillTrusted(const std::string& user_name);
  torq::Status PrepareStatements();
  void NoteFailure(int rc, const char* what);

  // Makes the next read see every commit finished before it.
  void BeginRead();
  void EndSnapshot();
  // Positions the joined scan on `id`'s row; kEnd when there is none.
  ScanState ScanTo(std::string_view id);
  void SeekScan(std::string_view id);
  void StepScan();
  std::string_view ScanId() const;
  bool FindTaskByQuery(const char* id, TaskRow* row);
  Json::Value ReadPropertyByQuery(const std::string& id, const char* name);
  bool IsQueued(std::string_view id) const;
  // Keeps the final records of the removals from `next` on that the next
  // chunk may take and whose records are not kept yet.
  void KeepHistoryAhead(size_t next);
  // The history, opened (and created) by the first disposal and kept open
  // while the store is; null, with the failure logged once, when it cannot
  // be opened.
  History* OpenHistory();
  bool CommitRemovalChunk(size_t* next, std::chrono::steady_clock::duration* held);
  bool RemoveQueued(const QueuedRemoval& removal);

  SqliteDb db_;
  std::string path_;
  std::unique_ptr<WalIndexWatch> watch_;  // null: every read on its own
  Statement list_ids_;
  Statement find_task_;
  Statement read_property_;
  Statement read_properties_;
  Statement delete_task_;
  Statement scan_;  // tasks joined with their "data", from an identifier on
  ScanState scan_state_ = ScanState::kClosed;
  bool snapshot_open_ = false;
  std::chrono::steady_clock::time_point snapshot_began_;
  WalIndexWatch::Header snapshot_header_{};
  std::deque<QueuedRemoval> removals_;  // a deque: its elements never move
  std::unordered_set<std::string_view> queued_ids_;  // views of removals_' ids
  JsonParser parser_;
  bool failure_logged_ = false;
  bool read_failed_ = false;  // in this request: its disposals keep their tasks
  std::string user_name_;
  pid_t opened_by_ = 0;
  uid_t opened_as_ = 0;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  int64_t schema_version_ = 0;
  std::unique_ptr<History> history_;  // opened by the first disposal
  torq::Status history_status_;
  bool history_failure_logged_ = false;
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_STORE_H_
