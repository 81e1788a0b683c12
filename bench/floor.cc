/*
 * Does the work of listing and clearing tasks directly in SQL on a store file. FloorList scans the
 * tasks joined with their data records, parses and filters them, sorts by creation time and builds
 * the page, of which the caller gets just the counts. FloorClear is a single DELETE that relies on
 * the schema's cascade. Each call opens its own connection.
 */
#include "bench/floor.h"

#include <sqlite3.h>

#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ascii.h"
#include "common/strict_json.h"
#include "taskstore/sqlite_handle.h"

namespace torq_bench {
namespace {

constexpr char kPrefix[] = "Brackenmoor_";

using Db = KEL::SqliteDb;
using Stmt = KEL::Statement;

// Without the create flag a missing file is an error. The handle is stored before the check, so it
// is closed and its message can be read after a failed open too.
torq::Status Open(const std::string& path, Db* db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  db->reset(raw);
  if (rc != SQLITE_OK) return torq::Status::IOError("cannot open " + path + ": " + sqlite3_errmsg(raw));
  return torq::Status::OK();
}

struct Listed {
  int32_t created;
  bool finished;
  std::string id;
  Json::Value data;
};

// isObject has to come first, since JsonCpp does not allow member lookups on arrays or plain
// values.
bool IsListable(const Json::Value& data) {
  return data.isObject() && data.isMember("api") && data.isMember("method") && data.isMember("version") &&
         !data.get("is_vfs", false).asBool();
}

Json::Value PageRecord(const Listed& task) {
  const Json::Value& data = task.data;
  Json::Value record(Json::objectValue);
  record["api"] = data["api"];
  record["method"] = data["method"];
  record["version"] = data["version"];
  record["taskid"] = task.id;
  record["crtime"] = static_cast<unsigned>(task.created);
  if (data.isMember("params")) record["params"] = data["params"];
  // A record with errors counts as finished whatever the column says, and carries no progress,
  // totals or paths.
  if (data.isMember("errors")) {
    record["finished"] = true;
    record["errors"] = data["errors"];
    return record;
  }
  record["finished"] = task.finished;
  record["progress"] = 0.0;
  // The first field present wins, so the size goes before the item count. A finished task reports
  // its total instead: with 480 processed of 500 it shows 500, and without a total 0.
  for (const char* processed : {"processed_size", "processed_num"}) {
    if (!data.isMember(processed)) continue;
    record[processed] = task.finished ? data.get("total", 0) : data[processed];
    break;
  }
  record["total"] = data.get("total", -1);
  if (data.isMember("path")) record["path"] = data["path"];
  if (data.isMember("processing_path")) record["processing_path"] = data["processing_path"];
  return record;
}

// The inner join leaves out tasks that have no data property. Records that do not parse or are not
// listable are skipped without an error.
torq::Status ScanListable(sqlite3* db, std::vector<Listed>* listed) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT t.id, t.created, t.finished, p.value FROM task AS t"
                     " JOIN task_property AS p ON p.task_id = t.id AND p.name = 'data'",
                     -1, &raw, nullptr);
  Stmt scan(raw);
  if (!scan) return torq::Status::IOError(std::string("cannot prepare the scan: ") + sqlite3_errmsg(db));
  torq::StrictJsonReader reader;
  int rc;
  while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
    const char* id = reinterpret_cast<const char*>(sqlite3_column_text(scan.get(), 0));
    // The prefix is checked before any JSON is parsed, so tasks of other kinds cost no parsing.
    if (id == nullptr || !torq::StartsWithIgnoringAsciiCase(id, kPrefix)) continue;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(scan.get(), 3));
    // Asked for after the text, so the length is that of the UTF-8 form just fetched. The text
    // pointer holds only until the next step, so it is parsed within this pass.
    const int size = sqlite3_column_bytes(scan.get(), 3);
    Listed task{static_cast<int32_t>(sqlite3_column_int64(scan.get(), 1)), sqlite3_column_int(scan.get(), 2) != 0,
                id, Json::Value()};
    if (text == nullptr || !reader.Read(text, text + size, &task.data)) continue;
    if (IsListable(task.data)) listed->push_back(std::move(task));
  }
  // The loop also ends on errors, and only SQLITE_DONE means that every row was seen.
  if (rc != SQLITE_DONE) return torq::Status::IOError(std::string("scan failed: ") + sqlite3_errmsg(db));
  return torq::Status::OK();
}

}  // namespace

torq::Status FloorList(const std::string& db_path, uint64_t limit, FloorPage* page) {
  Db db;
  torq::Status s = Open(db_path, &db);
  std::vector<Listed> listed;
  if (s.ok()) s = ScanListable(db.get(), &listed);
  if (!s.ok()) return s;
  // Tasks with equal times come out in no fixed order, which the counts returned here do not
  // depend on.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.created < b.created; });
  // A limit of 0 takes everything, and a limit beyond the end is cut to the number of tasks.
  const size_t end = limit == 0 ? listed.size() : std::min<size_t>(listed.size(), limit);
  Json::Value records(Json::arrayValue);
  for (size_t i = 0; i < end; ++i) records.append(PageRecord(listed[i]));
  page->total = listed.size();
  page->records = records.size();
  return torq::Status::OK();
}

torq::Status FloorClear(const std::string& db_path, uint64_t* deleted) {
  Db db;
  torq::Status s = Open(db_path, &db);
  if (!s.ok()) return s;
  const char* sql = "PRAGMA foreign_keys = ON; DELETE FROM task WHERE id LIKE 'Brackenmoor_%' AND finished = 1";
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return torq::Status::IOError(std::string("delete failed: ") + sqlite3_errmsg(db.get()));
  }
  *deleted = static_cast<uint64_t>(sqlite3_changes(db.get()));
  return torq::Status::OK();
}

}  // namespace torq_bench
