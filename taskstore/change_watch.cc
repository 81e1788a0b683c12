/*
 * Combines inotify wake-ups with SQLite's data_version counter to tell whether anyone committed
 * since the last look. Changed drains the descriptor, drops the watch and both connections if the
 * directory itself went, sets up a missing watch, then asks Committed about each database. A
 * wake-up says only that files moved; the counters decide. RunningWorkers reads through the
 * connection that Committed opened for the first database, so it returns nothing until a call of
 * Changed has opened that one.
 */
#include "taskstore/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "common/strict_json.h"

#include "taskstore/sqlite_util.h"
#include "taskstore/store_fs.h"

namespace KEL {

torq::Status StoreChangeWatch::Open(const std::string& user_name, std::unique_ptr<StoreChangeWatch>* watch) {
  StoreUser user;
  torq::Status s = LookupStoreUser(user_name, &user);
  if (!s.ok()) return s;
  std::unique_ptr<StoreChangeWatch> made(new StoreChangeWatch(user_name));
  made->Changed();  // the first versions are where changes count from
  *watch = std::move(made);
  return torq::Status::OK();
}

void StoreChangeWatch::WatchDirectory() {
  StoreUser user;
  std::string db_path;
  // The store's own checks of the directory; a missing store is fine, the
  // directory is what is watched.
  if (!LookupStoreUser(user_name_, &user).ok()) return;
  const std::string dir = StoreRootOf(user) + "/" + user_name_;
  const torq::Status located = LocateStoreFile(user, &db_path);
  if (!located.ok() && located.code() != torq::Status::Code::kNotFound) return;
  torq::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return;
  // IN_ONLYDIR and IN_DONT_FOLLOW are conditions on the path, not events: adding the watch fails
  // when the name is a symbolic link or no directory.
  constexpr uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (inotify_add_watch(fd.get(), dir.c_str(), kEvents) < 0) return;
  // Stored only once the watch is in place. After any earlier return inotify_ stays invalid, and
  // that makes the next Changed try again.
  inotify_ = std::move(fd);
}

bool StoreChangeWatch::Committed(Database* database) {
  if (!database->db) {
    StoreUser user;
    std::string path;
    SqliteDb db;
    if (!LookupStoreUser(user_name_, &user).ok() || !LocateUserFile(user, database->file_name, &path).ok() ||
        !OpenExistingDb(path, &db).ok() || !ConfigureConnection(db.get()).ok()) {
      return false;
    }
    // Closing this connection must never write the store.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The counter has meaning only against an earlier value from the same connection, so each new
    // connection starts with a fresh base.
    if (!PragmaInt(db.get(), "PRAGMA data_version", &database->version).ok()) return false;
    database->db = std::move(db);
    return true;
  }
  int64_t version = 0;
  if (!PragmaInt(database->db.get(), "PRAGMA data_version", &version).ok()) {
    // A store replaced or removed: open it afresh next time.
    database->db.reset();
    return true;
  }
  const bool changed = version != database->version;
  database->version = version;
  return changed;
}

bool StoreChangeWatch::Changed() {
  bool directory_went = false;
  bool written = false;
  if (inotify_.valid()) {
    // The buffer is read as inotify_event records, hence the alignment; its size leaves room for
    // at least one event with the longest file name.
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = read(inotify_.get(), events, sizeof(events));
      if (n < 0 && errno == EINTR) continue;
      // The descriptor does not block, so an empty queue ends the loop here with EAGAIN.
      if (n <= 0) break;
      written = true;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        // IN_IGNORED means that the kernel has dropped the watch, after which this descriptor
        // would stay silent.
        directory_went |= (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  if (directory_went) {
    inotify_.Reset();
    for (Database& database : databases_) database.db.reset();
  }
  // Watching starts before the counters are read: a commit in between is then seen by the counter,
  // and a later one wakes the descriptor.
  if (!inotify_.valid()) WatchDirectory();
  bool changed = directory_went;
  for (Database& database : databases_) changed |= Committed(&database);
  written_without_commit_ = written && !changed;
  return changed;
}

}  // namespace KEL

namespace KEL {

std::vector<StoreChangeWatch::Worker> StoreChangeWatch::RunningWorkers(size_t max_tasks) {
  std::vector<Worker> workers;
  sqlite3* db = databases_[0].db.get();
  Statement select;
  if (db == nullptr || !Prepare(db,
                                "SELECT p.value FROM task AS t JOIN task_property AS p "
                                "ON p.task_id = t.id AND p.name = 'data' WHERE t.finished = 0 LIMIT ?1",
                                &select)
                           .ok()) {
    return workers;
  }
  sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(max_tasks));
  torq::StrictJsonReader reader;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
    Json::Value data;
    if (text == nullptr || !reader.Read(text, text + sqlite3_column_bytes(select.get(), 0), &data) ||
        !data.isObject() || !data["pid"].isInt() || data["pid"].asInt() <= 0 || !data["pid_start"].isUInt64()) {
      // A skipped record still used up one row of the LIMIT, so fewer than max_tasks workers can
      // come back although more tasks are unfinished.
      continue;
    }
    workers.push_back(Worker{data["pid"].asInt(), data["pid_start"].asUInt64()});
  }
  return workers;
}

}  // namespace KEL
