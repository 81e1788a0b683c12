// The schema of a task store: made by producers, and the only one trusted.
#ifndef TORQ_TASKSTORE_STORE_SCHEMA_H_
#define TORQ_TASKSTORE_STORE_SCHEMA_H_

#include <sqlite3.h>

#include <string>

#include "common/status.h"

namespace KEL {

// Creates the tables and sets the version in an empty database; the caller
// holds the write transaction.
torq::Status CreateStoreSchema(sqlite3* db);

// OK when the database holds exactly the tables that CreateStoreSchema
// makes, compared by structure: every entry of sqlite_schema, each table's
// columns (name, type, NOT NULL, default, key, collation), its kind
// (WITHOUT ROWID, STRICT), indexes and foreign keys. The SQL text is not
// compared. Anything else is Corruption naming `path` and the first
// difference. Runs no SQL of the store's own (no view, no trigger).
torq::Status CheckStoreSchema(sqlite3* db, const std::string& path);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_STORE_SCHEMA_H_
