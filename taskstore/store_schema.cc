#include "taskstore/store_schema.h"

#include <algorithm>
#include <vector>

#include "taskstore/sqlite_util.h"

namespace KEL {
namespace {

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

// One line per fact of the schema, sorted; two schemas of the same
// structure give the same lines whatever their SQL text.
using SchemaLines = std::vector<std::string>;

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
}

// Appends "<label>" and every column of each row, and collects the row's
// first column in `firsts` when asked.
torq::Status AppendRows(sqlite3* db, const std::string& sql, const std::string& label, SchemaLines* lines,
                        std::vector<std::string>* firsts = nullptr) {
  Statement stmt;
  torq::Status s = Prepare(db, sql.c_str(), &stmt);
  if (!s.ok()) return s;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string line = label;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) line += " | " + ColumnText(stmt.get(), i);
    lines->push_back(line);
    if (firsts != nullptr) firsts->push_back(ColumnText(stmt.get(), 0));
  }
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, "cannot read the schema");
  return torq::Status::OK();
}

// Names below come from sqlite_schema of a store that matched ours, so
// they are the two table names and SQLite's own index names; quoted all
// the same.
std::string Quoted(const std::string& name) {
  std::string out = "'";
  for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

torq::Status DescribeColumnCollations(sqlite3* db, const std::string& table, const std::vector<std::string>& columns,
                                      SchemaLines* lines) {
  for (const std::string& column : columns) {
    const char* type = nullptr;
    const char* collation = nullptr;
    int not_null = 0, primary_key = 0, autoincrement = 0;
    int rc = sqlite3_table_column_metadata(db, "main", table.c_str(), column.c_str(), &type, &collation, &not_null,
                                           &primary_key, &autoincrement);
    if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot read the schema");
    lines->push_back("collation " + table + "." + column + " | " + (collation != nullptr ? collation : "NULL") +
                     " | autoincrement " + std::to_string(autoincrement));
  }
  return torq::Status::OK();
}

torq::Status DescribeTable(sqlite3* db, const std::string& table, SchemaLines* lines) {
  const std::string name = Quoted(table);
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
  torq::Status s = AppendRows(db,
                              "SELECT name, upper(type), \"notnull\", dflt_value, pk, hidden FROM "
                              "pragma_table_xinfo(" + name + ")",
                              "column " + table, lines, &columns);
  if (s.ok()) s = DescribeColumnCollations(db, table, columns, lines);
  if (s.ok()) {
    s = AppendRows(db, "SELECT type, ncol, wr, strict FROM pragma_table_list(" + name + ") WHERE schema = 'main'",
                   "kind " + table, lines);
  }
  if (s.ok()) {
    s = AppendRows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(" + name + ")",
                   "index " + table, lines, &indexes);
  }
  if (s.ok()) {
    s = AppendRows(db,
                   "SELECT seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\" FROM "
                   "pragma_foreign_key_list(" + name + ")",
                   "foreign key " + table, lines);
  }
  for (size_t i = 0; s.ok() && i < indexes.size(); ++i) {
    s = AppendRows(db, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo(" + Quoted(indexes[i]) + ")",
                   "index column " + indexes[i], lines);
  }
  return s;
}

torq::Status DescribeSchema(sqlite3* db, SchemaLines* lines) {
  lines->clear();
  torq::Status s = AppendRows(db, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY type, name", "entry",
                              lines);
  if (!s.ok()) return s;
  // Only a store whose entries are ours is read any further.
  for (const char* table : {"task", "task_property"}) {
    if (std::find(lines->begin(), lines->end(), std::string("entry | table | ") + table + " | " + table) ==
        lines->end()) {
      return torq::Status::OK();
    }
  }
  for (const char* table : {"task", "task_property"}) {
    s = DescribeTable(db, table, lines);
    if (!s.ok()) return s;
  }
  std::sort(lines->begin(), lines->end());
  return torq::Status::OK();
}

// The structure of the schema that producers create, read once from a
// database in memory.
const SchemaLines& OurSchema() {
  static const SchemaLines lines = [] {
    SchemaLines described;
    sqlite3* handle = nullptr;
    sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    SqliteDb db(handle);
    if (!CreateStoreSchema(db.get()).ok() || !DescribeSchema(db.get(), &described).ok()) described.clear();
    return described;
  }();
  return lines;
}

std::string FirstDifference(const SchemaLines& ours, const SchemaLines& found) {
  for (const std::string& line : found) {
    if (std::find(ours.begin(), ours.end(), line) == ours.end()) return "holds what a task store has not: " + line;
  }
  for (const std::string& line : ours) {
    if (std::find(found.begin(), found.end(), line) == found.end()) return "lacks: " + line;
  }
  return "";
}

}  // namespace

torq::Status CreateStoreSchema(sqlite3* db) { return Exec(db, kSchema); }

torq::Status CheckStoreSchema(sqlite3* db, const std::string& path) {
  SchemaLines found;
  torq::Status s = DescribeSchema(db, &found);
  if (!s.ok()) return torq::Status::Corruption(path + ": " + s.message());
  const SchemaLines& ours = OurSchema();
  if (ours.empty()) return torq::Status::IOError("cannot describe the task store schema");
  if (found != ours) return torq::Status::Corruption(path + " is not a task store: " + FirstDifference(ours, found));
  return torq::Status::OK();
}

}  // namespace KEL
