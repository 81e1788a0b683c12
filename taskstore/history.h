// One user's history of disposed tasks: <root>/<user>/history.db beside the
// task store, with the store's ownership, modes and checks. A finished task
// that a listing reported is kept here when it is disposed of, so that its
// outcome outlives the one reply that carried it.
#ifndef TORQ_TASKSTORE_HISTORY_H_
#define TORQ_TASKSTORE_HISTORY_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "taskstore/sqlite_handle.h"

namespace KEL {

constexpr char kHistoryFileName[] = "history.db";
// The newest tasks kept; older ones go when another is kept.
constexpr uint64_t kHistoryMaxTasks = 1000;
// Tasks that ended longer ago than this before the newest go likewise.
constexpr int64_t kHistoryMaxAgeSeconds = 30 * 24 * 60 * 60;

// A task's final records, as kept.
struct FinishedTaskRecord {
  std::string task_id;
  int64_t created = 0;  // creation time, seconds since the epoch
  int64_t ended = 0;    // when it was disposed of
  Json::Value progress;  // its last "progress"; null when it had none
  Json::Value data;      // its last data record; null when it had none
};

class History {
 public:
  // The user's existing history; NotFound when there is none yet. Creates
  // nothing.
  static torq::Status Open(const std::string& user_name, std::unique_ptr<History>* history);
  // The same, creating the directory and the file as the task store's
  // producers do when they are missing.
  static torq::Status OpenOrCreate(const std::string& user_name, std::unique_ptr<History>* history);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Keeps the records, in this order, each in place of any earlier one of
  // the same task, then drops what lies beyond the bounds, counted back from
  // the latest end among them. One transaction.
  torq::Status Keep(const std::vector<FinishedTaskRecord>& records);
  torq::Status Count(uint64_t* total);
  // Newest first, from `offset`; a `limit` of 0 reads to the end.
  torq::Status Read(uint64_t offset, uint64_t limit, std::vector<FinishedTaskRecord>* records);
  // Forgets the named tasks, all or none (one transaction); ids that are
  // not kept are passed over.
  torq::Status Dismiss(const std::vector<std::string>& task_ids);
  torq::Status DismissAll();

 private:
  History(SqliteDb db, std::string path);
  static torq::Status OpenFile(const std::string& path, bool create_schema, std::unique_ptr<History>* history);
  torq::Status Initialize(bool create_schema);
  torq::Status CreateSchemaIfEmpty();
  torq::Status Insert(const FinishedTaskRecord& record);
  torq::Status DropBeyondBounds(int64_t latest_end);
  // Every statement must end within a budget that starts here.
  void StartClock();
  static int PastDeadline(void* history);

  SqliteDb db_;
  std::string path_;
  std::chrono::steady_clock::time_point deadline_;
  Statement keep_;
  Statement drop_old_;
  Statement drop_surplus_;
  Statement count_;
  Statement read_;
  Statement dismiss_;
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_HISTORY_H_
