// Small owners for SQLite handles and the statements kept for a store's life.
#ifndef TORQ_TASKSTORE_SQLITE_HANDLE_H_
#define TORQ_TASKSTORE_SQLITE_HANDLE_H_

#include <sqlite3.h>

#include <memory>

namespace KEL {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace KEL

#endif  // TORQ_TASKSTORE_SQLITE_HANDLE_H_
