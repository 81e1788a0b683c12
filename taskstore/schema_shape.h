// Whether a database's schema is exactly the one a set of statements makes:
// compared by structure (objects, columns, types, collations, constraints,
// table kinds, foreign keys and indexes), not by SQL text, so a file written
// by any tool with those statements passes. Both tasks.db and history.db are
// checked this way.
#ifndef TORQ_TASKSTORE_SCHEMA_SHAPE_H_
#define TORQ_TASKSTORE_SCHEMA_SHAPE_H_

#include <sqlite3.h>

#include <string>

#include "common/status.h"

namespace KEL {

// OK when the main schema of `db` has the shape that `schema_sql` creates in
// an empty database. Otherwise Corruption: "<path> is not <what>: <first
// difference>". The objects' names and kinds are compared first: a file with
// other objects is refused before any of them is described, so that nothing
// of the file's own SQL (a view, a trigger) is ever compiled.
torq::Status CheckSchemaShape(sqlite3* db, const char* schema_sql, const char* what, const std::string& path);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_SCHEMA_SHAPE_H_
