/*
 * Keeps one SQL text as the definition of a task store. It builds a new database and is also the
 * model that an existing one is compared with, so creation and check cannot drift apart.
 */
#include "taskstore/store_schema.h"

#include "taskstore/schema_shape.h"
#include "taskstore/sqlite_util.h"

namespace KEL {
namespace {

// A changed column or default here makes stores already on disk fail the check, even with the same
// version.
constexpr char kSchema[] =
    "CREATE TABLE task (\n"
    "  id       TEXT PRIMARY KEY NOT NULL,   -- the task identifier\n"
    "  created  INTEGER NOT NULL,            -- creation time, seconds since the epoch\n"
    "  finished INTEGER NOT NULL DEFAULT 0   -- 0 while running, 1 once ended\n"
    ");\n"
    "CREATE TABLE task_property (\n"
    "  task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,\n"
    "  name    TEXT NOT NULL,                -- \"data\", \"progress\", ...\n"
    "  value   TEXT NOT NULL,                -- the property's JSON text\n"
    "  PRIMARY KEY (task_id, name)\n"
    ") WITHOUT ROWID;\n"
    "PRAGMA user_version = 1;\n";

}  // namespace

torq::Status CreateStoreSchema(sqlite3* db) { return Exec(db, kSchema); }

torq::Status CheckStoreSchema(sqlite3* db, const std::string& path) {
  return CheckSchemaShape(db, kSchema, "a task store", path);
}

}  // namespace KEL
