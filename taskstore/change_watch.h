// Tells when a user's task store or history committed, cheaply enough to
// run for every user with an open panel: one inotify descriptor on the
// user's store directory wakes the watcher, and each database's
// `PRAGMA data_version`, on a connection of the watch's own, tells a commit
// of anyone else from a checkpoint, a reader's open or its close. Runs as
// the store's user: the directory is closed to everyone else.
#ifndef TORQ_TASKSTORE_CHANGE_WATCH_H_
#define TORQ_TASKSTORE_CHANGE_WATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/unique_fd.h"
#include "taskstore/sqlite_handle.h"

namespace KEL {

class StoreChangeWatch {
 public:
  // InvalidArgument for a name that may have no store, NotFound for an
  // unknown user. A user without a store yet is watched once it appears.
  static torq::Status Open(const std::string& user_name, std::unique_ptr<StoreChangeWatch>* watch);
  StoreChangeWatch(const StoreChangeWatch&) = delete;
  StoreChangeWatch& operator=(const StoreChangeWatch&) = delete;

  // Readable when something in the directory moved; -1 while the store's
  // directory is missing (call Changed now and then to look again).
  int fd() const { return inotify_.get(); }
  // Reads what woke the descriptor; true when either database committed,
  // or appeared, since the last call.
  bool Changed();
  // Whether that last call saw files written but no commit. A writer
  // publishes its commit in the wal-index after writing it, and the
  // publishing wakes no one: the caller looks again a little later.
  bool WrittenWithoutCommit() const { return written_without_commit_; }

  // A worker that an unfinished task names in its data record.
  struct Worker {
    int pid = 0;
    uint64_t start_time = 0;  // its "pid_start"
  };
  // The workers of at most `max_tasks` unfinished tasks that name one with
  // "pid" and "pid_start": the panel learns of their end, which commits
  // nothing when a worker is killed.
  std::vector<Worker> RunningWorkers(size_t max_tasks);

 private:
  struct Database {
    const char* file_name;
    SqliteDb db;
    int64_t version = 0;
  };

  explicit StoreChangeWatch(std::string user_name) : user_name_(std::move(user_name)) {}
  void WatchDirectory();
  // True when the database committed since the last look, or just opened.
  bool Committed(Database* database);

  const std::string user_name_;
  torq::UniqueFd inotify_;
  bool written_without_commit_ = false;
  Database databases_[2] = {{"tasks.db", nullptr, 0}, {"history.db", nullptr, 0}};
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_CHANGE_WATCH_H_
