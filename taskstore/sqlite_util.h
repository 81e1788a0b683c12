// How the store opens, configures and runs its SQLite connections.
#ifndef TORQ_TASKSTORE_SQLITE_UTIL_H_
#define TORQ_TASKSTORE_SQLITE_UTIL_H_

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/status.h"
#include "taskstore/sqlite_handle.h"

namespace KEL {

// Opens an existing database file read-write; never creates it and refuses
// a path that holds a symbolic link.
torq::Status OpenExistingDb(const std::string& path, SqliteDb* db);

// Opens an existing database file read-only as one that does not change
// while it is open (SQLite's "immutable"): without locks, WAL or WAL index.
torq::Status OpenImmutableDb(const std::string& path, SqliteDb* db);

// How long one statement may run before it is interrupted (SQLITE_INTERRUPT),
// so that no store can hang a request. Waiting for a lock counts apart, as
// the busy timeout.
constexpr std::chrono::milliseconds kStatementTimeLimit{4000};

// For every connection to a store: busy timeout, foreign keys, SQLite's
// defensive mode, no trust in the schema's own SQL (trusted_schema off,
// triggers and views never run) and the time limit for each statement.
torq::Status ConfigureConnection(sqlite3* db, std::chrono::milliseconds statement_limit = kStatementTimeLimit);

torq::Status Prepare(sqlite3* db, const char* sql, Statement* stmt);

// Runs SQL that returns no rows that matter.
torq::Status Exec(sqlite3* db, const char* sql);

// Reads the one integer a PRAGMA returns.
torq::Status PragmaInt(sqlite3* db, const char* sql, int64_t* value);

// Puts the database in WAL journal mode, waiting out other writers that
// switch it at the same time; `path` names the file.
torq::Status EnterWalMode(sqlite3* db, const std::string& path);

// A status for an SQLite result code, with the connection's message.
torq::Status SqliteStatus(sqlite3* db, int rc, const std::string& what);

// Use of a kept statement: bindings are made through it and the statement
// is reset and cleared when the use ends, on every path.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // The text must outlive the use (bound without a copy).
  bool BindText(int index, const char* text, size_t size) {
    return sqlite3_bind_text(stmt_, index, text, static_cast<int>(size), SQLITE_STATIC) == SQLITE_OK;
  }
  bool BindText(int index, const std::string& text) { return BindText(index, text.data(), text.size()); }
  bool BindInt64(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
  int Step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_SQLITE_UTIL_H_
