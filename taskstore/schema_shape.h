// Whether a database's schema is exactly the one a set of statements makes:
// compared by structure (objects, columns, types, constraints, indexes), not
// by SQL text, so a file written by any tool with those statements passes.
#ifndef TORQ_TASKSTORE_SCHEMA_SHAPE_H_
#define TORQ_TASKSTORE_SCHEMA_SHAPE_H_

#include <sqlite3.h>

#include <string>

#include "common/status.h"

namespace KEL {

// Corruption unless the main schema of `db` has the shape that `schema_sql`
// creates in an empty database; `path` names the file in the message.
torq::Status CheckSchemaShape(sqlite3* db, const char* schema_sql, const std::string& path);

// A text that describes the shape of the main schema of `db`, one line per
// object, column, foreign key and index entry, in a stable order.
torq::Status DescribeSchemaShape(sqlite3* db, std::string* shape);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_SCHEMA_SHAPE_H_
