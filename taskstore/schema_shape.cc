#include "taskstore/schema_shape.h"

#include <string>
#include <vector>

#include "taskstore/sqlite_util.h"

namespace KEL {
namespace {

struct SchemaObject {
  std::string type;
  std::string name;
};

// Each value as its length and bytes, so that no name can pass for another.
void AppendValue(sqlite3_stmt* stmt, int column, std::string* out) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
    *out += " -";
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  *out += " " + std::to_string(size) + ":";
  out->append(text != nullptr ? text : "", static_cast<size_t>(size));
}

// Appends one line per row of `sql`, which takes `arg` as ?1 when given.
torq::Status AppendRows(sqlite3* db, const char* sql, const std::string* arg, const std::string& tag,
                        std::string* out) {
  Statement stmt;
  torq::Status s = Prepare(db, sql, &stmt);
  if (!s.ok()) return s;
  if (arg != nullptr && sqlite3_bind_text(stmt.get(), 1, arg->data(), static_cast<int>(arg->size()),
                                          SQLITE_STATIC) != SQLITE_OK) {
    return SqliteStatus(db, SQLITE_ERROR, "cannot bind a schema name");
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    *out += tag;
    for (int column = 0; column < sqlite3_column_count(stmt.get()); ++column) AppendValue(stmt.get(), column, out);
    *out += '\n';
  }
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, std::string("cannot read \"") + sql + "\"");
  return torq::Status::OK();
}

torq::Status ListObjects(sqlite3* db, std::vector<SchemaObject>* objects, std::string* out) {
  Statement stmt;
  torq::Status s = Prepare(db, "SELECT type, name, tbl_name, sql IS NULL FROM sqlite_schema ORDER BY type, name",
                           &stmt);
  if (!s.ok()) return s;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    *out += "object";
    for (int column = 0; column < 4; ++column) AppendValue(stmt.get(), column, out);
    *out += '\n';
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    objects->push_back(SchemaObject{type != nullptr ? type : "", name != nullptr ? name : ""});
  }
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, "cannot read the schema");
  return torq::Status::OK();
}

torq::Status DescribeTable(sqlite3* db, const std::string& name, std::string* out) {
  struct {
    const char* tag;
    const char* sql;
  } const kQueries[] = {
      {"table", "SELECT type, ncol, wr, strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1"},
      {"column", "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)"
                 " ORDER BY cid"},
      {"foreign_key", "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, match"
                      " FROM pragma_foreign_key_list(?1) ORDER BY id, seq"},
      {"index", "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER BY name"},
  };
  for (const auto& query : kQueries) {
    torq::Status s = AppendRows(db, query.sql, &name, query.tag + (" " + name), out);
    if (!s.ok()) return s;
  }
  return torq::Status::OK();
}

}  // namespace

torq::Status DescribeSchemaShape(sqlite3* db, std::string* shape) {
  shape->clear();
  std::vector<SchemaObject> objects;
  torq::Status s = ListObjects(db, &objects, shape);
  for (const SchemaObject& object : objects) {
    if (!s.ok()) break;
    if (object.type == "table") {
      s = DescribeTable(db, object.name, shape);
    } else if (object.type == "index") {
      s = AppendRows(db, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo(?1) ORDER BY seqno",
                     &object.name, "index_column " + object.name, shape);
    }
  }
  return s;
}

torq::Status CheckSchemaShape(sqlite3* db, const char* schema_sql, const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb expected_db(raw);
  if (rc != SQLITE_OK) return SqliteStatus(raw, rc, "cannot open a scratch database");
  torq::Status s = Exec(expected_db.get(), schema_sql);
  std::string expected;
  if (s.ok()) s = DescribeSchemaShape(expected_db.get(), &expected);
  if (!s.ok()) return torq::Status::IOError("cannot build the expected schema: " + s.message());
  std::string actual;
  s = DescribeSchemaShape(db, &actual);
  if (!s.ok()) return torq::Status::Corruption(path + ": cannot read its schema: " + s.message());
  if (actual != expected) return torq::Status::Corruption(path + " does not hold the expected tables alone");
  return torq::Status::OK();
}

}  // namespace KEL
