/*
 * Turns a database's schema into lines of text and compares them with the lines of a reference
 * built from the given statements in a memory database. CheckSchemaShape drives it in two stages:
 * the list of objects must match first, then the facts of each table. Reference and file pass
 * through the same ListObjects and DescribeShape, so a fact added there is compared on both sides.
 * References are cached for the life of the process and shared between threads under a mutex.
 */
#include "taskstore/schema_shape.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "taskstore/sqlite_util.h"

namespace KEL {
namespace {

// One line per fact of the schema, sorted; two schemas of the same
// structure give the same lines whatever their SQL text.
using SchemaLines = std::vector<std::string>;

// Holds the bare type and name, since the lines carry them with a length prefix and cannot be used
// for lookups.
struct SchemaObject {
  std::string type;
  std::string name;
};

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // NULL gets no length, so it differs from the text NULL, which becomes "4:NULL".
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return "NULL";
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length.
  const int size = sqlite3_column_bytes(stmt, column);
  // Length and bytes, so that no name can pass for another.
  return std::to_string(size) + ":" + std::string(text != nullptr ? text : "", static_cast<size_t>(size));
}

// Appends `label` and every column of each row of `sql`, which takes `arg`
// as ?1 when given; collects each row's first column in `firsts` if asked.
torq::Status AppendRows(sqlite3* db, const char* sql, const std::string* arg, const std::string& label,
                        SchemaLines* lines, std::vector<std::string>* firsts = nullptr) {
  Statement stmt;
  torq::Status s = Prepare(db, sql, &stmt);
  if (!s.ok()) return s;
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must stay alive and
  // unchanged until the statement is finalized.
  if (arg != nullptr &&
      sqlite3_bind_text(stmt.get(), 1, arg->data(), static_cast<int>(arg->size()), SQLITE_STATIC) != SQLITE_OK) {
    return SqliteStatus(db, SQLITE_ERROR, "cannot bind a schema name");
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string line = label;
    // In a table t, a column declared as id TEXT PRIMARY KEY gives "column t | 2:id | 4:TEXT | 1:0
    // | NULL | 1:1 | 1:0".
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) line += " | " + ColumnText(stmt.get(), i);
    lines->push_back(line);
    if (firsts != nullptr) {
      const unsigned char* first = sqlite3_column_text(stmt.get(), 0);
      firsts->push_back(first != nullptr ? reinterpret_cast<const char*>(first) : "");
    }
  }
  // The loop also ends on an error, when rows read so far are already in the output, so a caller
  // must drop the lines if this fails.
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, "cannot read the schema");
  return torq::Status::OK();
}

torq::Status ListObjects(sqlite3* db, SchemaLines* lines, std::vector<SchemaObject>* objects) {
  Statement stmt;
  // The ORDER BY is needed because CheckSchemaShape compares these lines without sorting them.
  // "sql IS NULL" tells the indexes SQLite makes for UNIQUE or PRIMARY KEY from those of CREATE
  // INDEX, without looking at the SQL itself.
  torq::Status s =
      Prepare(db, "SELECT type, name, tbl_name, sql IS NULL FROM sqlite_schema ORDER BY type, name", &stmt);
  if (!s.ok()) return s;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string line = "object";
    for (int i = 0; i < 4; ++i) line += " | " + ColumnText(stmt.get(), i);
    lines->push_back(line);
    const unsigned char* type = sqlite3_column_text(stmt.get(), 0);
    const unsigned char* name = sqlite3_column_text(stmt.get(), 1);
    objects->push_back(SchemaObject{type != nullptr ? reinterpret_cast<const char*>(type) : "",
                                    name != nullptr ? reinterpret_cast<const char*>(name) : ""});
  }
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, "cannot read the schema");
  return torq::Status::OK();
}

// The collation and AUTOINCREMENT of each column, which no pragma shows.
torq::Status DescribeColumnCollations(sqlite3* db, const std::string& table, const std::vector<std::string>& columns,
                                      SchemaLines* lines) {
  for (const std::string& column : columns) {
    const char* type = nullptr;
    const char* collation = nullptr;
    int not_null = 0, primary_key = 0, autoincrement = 0;
    const int rc = sqlite3_table_column_metadata(db, "main", table.c_str(), column.c_str(), &type, &collation,
                                                 &not_null, &primary_key, &autoincrement);
    if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot read the schema");
    lines->push_back("collation " + table + "." + column + " | " + (collation != nullptr ? collation : "NULL") +
                     " | autoincrement " + std::to_string(autoincrement));
  }
  return torq::Status::OK();
}

// Gathers the facts of one table in steps that stop at the first failure. The column query must
// come before the collations and the index list before the index columns, as each supplies the
// names the later step asks about.
torq::Status DescribeTable(sqlite3* db, const std::string& table, SchemaLines* lines) {
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
  torq::Status s = AppendRows(db,
                              "SELECT name, upper(type), \"notnull\", dflt_value, pk, hidden"
                              " FROM pragma_table_xinfo(?1) ORDER BY cid",
                              &table, "column " + table, lines, &columns);
  if (s.ok()) s = DescribeColumnCollations(db, table, columns, lines);
  if (s.ok()) {
    // Here wr and strict show whether the table is WITHOUT ROWID or STRICT.
    s = AppendRows(db, "SELECT type, ncol, wr, strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1",
                   &table, "kind " + table, lines);
  }
  if (s.ok()) {
    s = AppendRows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)", &table,
                   "index " + table, lines, &indexes);
  }
  if (s.ok()) {
    s = AppendRows(db,
                   "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\""
                   " FROM pragma_foreign_key_list(?1)",
                   &table, "foreign key " + table, lines);
  }
  for (size_t i = 0; s.ok() && i < indexes.size(); ++i) {
    s = AppendRows(db, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo(?1)", &indexes[i],
                   "index column " + indexes[i], lines);
  }
  return s;
}

// The whole shape: the objects' lines and each table's facts, sorted.
torq::Status DescribeShape(sqlite3* db, const SchemaLines& object_lines, const std::vector<SchemaObject>& objects,
                           SchemaLines* lines) {
  *lines = object_lines;
  torq::Status s;
  for (size_t i = 0; s.ok() && i < objects.size(); ++i) {
    // Indexes are described through their table; other kinds of object add only their line from
    // ListObjects.
    if (objects[i].type == "table") s = DescribeTable(db, objects[i].name, lines);
  }
  std::sort(lines->begin(), lines->end());
  return s;
}

// Keeps the object lines apart, in ListObjects order, for the first comparison; the sorted lines
// contain them again along with the table facts.
struct ExpectedShape {
  SchemaLines objects;
  SchemaLines lines;
};

// The shape `schema_sql` makes, built once per schema in a database in memory.
torq::Status ExpectedShapeOf(const char* schema_sql, const ExpectedShape** shape) {
  static std::mutex mutex;
  // The key is the pointer, not the text, so a caller must pass a string that keeps its address
  // and content for the whole process, such as a constant. Map nodes do not move and none is
  // erased, so a returned shape stays valid after the lock is released.
  static std::map<const char*, ExpectedShape> shapes;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = shapes.find(schema_sql);
  if (found == shapes.end()) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    // Takes ownership before the result is checked, because SQLite usually returns a handle even
    // when opening fails, and its message is read from it.
    SqliteDb db(handle);
    if (rc != SQLITE_OK) return SqliteStatus(handle, rc, "cannot open a scratch database");
    ExpectedShape built;
    std::vector<SchemaObject> objects;
    torq::Status s = Exec(db.get(), schema_sql);
    if (s.ok()) s = ListObjects(db.get(), &built.objects, &objects);
    if (s.ok()) s = DescribeShape(db.get(), built.objects, objects, &built.lines);
    // Returning before the emplace leaves nothing cached, so the next call builds again. IOError
    // is used because a failed reference says nothing against the file, while SqliteStatus could
    // have called it Corruption.
    if (!s.ok()) return torq::Status::IOError("cannot build the expected schema: " + s.message());
    found = shapes.emplace(schema_sql, std::move(built)).first;
  }
  *shape = &found->second;
  return torq::Status::OK();
}

// Names one difference, extra lines first: with a and b expected and a and c found, it reports c
// and does not mention b. The last return is reached when both hold the same lines but differ in
// order or repetition.
std::string FirstDifference(const SchemaLines& ours, const SchemaLines& found) {
  for (const std::string& line : found) {
    if (std::find(ours.begin(), ours.end(), line) == ours.end()) return "holds what it should not: " + line;
  }
  for (const std::string& line : ours) {
    if (std::find(found.begin(), found.end(), line) == found.end()) return "lacks: " + line;
  }
  return "differs in order";
}

}  // namespace

torq::Status CheckSchemaShape(sqlite3* db, const char* schema_sql, const char* what, const std::string& path) {
  const ExpectedShape* expected = nullptr;
  torq::Status s = ExpectedShapeOf(schema_sql, &expected);
  if (!s.ok()) return s;
  SchemaLines object_lines;
  std::vector<SchemaObject> objects;
  s = ListObjects(db, &object_lines, &objects);
  if (!s.ok()) return torq::Status::Corruption(path + ": " + s.message());
  const std::string refused = path + " is not " + what + ": ";
  if (object_lines != expected->objects) {
    return torq::Status::Corruption(refused + FirstDifference(expected->objects, object_lines));
  }
  SchemaLines found;
  s = DescribeShape(db, object_lines, objects, &found);
  if (!s.ok()) return torq::Status::Corruption(path + ": " + s.message());
  // The object lines are equal by now, so a difference reported here lies in the facts of a table.
  if (found != expected->lines) return torq::Status::Corruption(refused + FirstDifference(expected->lines, found));
  return torq::Status::OK();
}

}  // namespace KEL
