/*
 * Stores finished tasks in an SQLite file and trims it by age and by number whenever more are
 * kept. Both ways of opening pass through OpenFile and Initialize, which creates the tables if
 * asked to, checks version and shape, and prepares the statements that the other methods reuse.
 * Keep and Dismiss each run as one transaction that rolls back on any early return. A progress
 * handler stops statements once the deadline set by StartClock has passed, so a method that runs
 * SQL must start the clock first.
 */
#include "taskstore/history.h"

#include <algorithm>
#include <utility>

#include "taskstore/json_text.h"
#include "taskstore/schema_shape.h"
#include "taskstore/sqlite_util.h"
#include "taskstore/store_fs.h"

namespace KEL {
namespace {

// The history's own format (PRAGMA user_version); tasks.db is not touched.
constexpr int64_t kHistoryVersion = 1;

// Serves twice: CreateSchemaIfEmpty executes it, and Initialize compares existing files with it.
// The version is set in the same script, so it commits together with the tables. A change here
// makes files of the old shape fail the check.
constexpr char kHistorySchema[] =
    "CREATE TABLE history (\n"
    "  seq      INTEGER PRIMARY KEY,         -- order of keeping, newest highest\n"
    "  task_id  TEXT NOT NULL UNIQUE,        -- the task identifier\n"
    "  created  INTEGER NOT NULL,            -- creation time, seconds since the epoch\n"
    "  ended    INTEGER NOT NULL,            -- time of disposal, seconds since the epoch\n"
    "  progress TEXT NOT NULL,               -- its last \"progress\", JSON text\n"
    "  data     TEXT NOT NULL                -- its last data record, JSON text\n"
    ");\n"
    "CREATE INDEX history_by_end ON history (ended);  -- the age bound, without a scan\n"
    "PRAGMA user_version = 1;\n";

// A history is small: any statement that runs longer is a hostile file.
constexpr std::chrono::seconds kStatementBudget{5};
// Virtual machine instructions between two looks at the clock: a smaller number stops a statement
// sooner but reads the clock more often.
constexpr int kDeadlineCheckSteps = 1000;

// BEGIN IMMEDIATE; rolled back unless committed, on every path.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) Exec(db_, "ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  torq::Status Begin() {
    torq::Status s = Exec(db_, "BEGIN IMMEDIATE");
    // After a failed BEGIN there is nothing to roll back, and the destructor must then leave the
    // connection alone.
    open_ = s.ok();
    return s;
  }
  torq::Status Commit() {
    torq::Status s = Exec(db_, "COMMIT");
    // A COMMIT can fail and leave the transaction open, for example on a busy database; open_ then
    // stays set and the destructor rolls back.
    if (s.ok()) open_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

torq::Status StepDone(sqlite3* db, StatementUse* use, const char* what) {
  const int rc = use->Step();
  // The statements run through here return no rows, so even SQLITE_ROW counts as a failure.
  return rc == SQLITE_DONE ? torq::Status::OK() : SqliteStatus(db, rc, what);
}

// SQLite binds unsigned positions as signed: beyond that range is "all".
int64_t AsSqlCount(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

Json::Value ColumnJson(JsonParser* parser, sqlite3_stmt* stmt, int column) {
  Json::Value value;
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text != nullptr) parser->Parse(text, text + sqlite3_column_bytes(stmt, column), &value);
  return value;
}

torq::Status LocateHistory(const std::string& user_name, bool create, std::string* path) {
  StoreUser user;
  torq::Status s = LookupStoreUser(user_name, &user);
  if (!s.ok()) return s;
  return create ? CreateUserFile(user, kHistoryFileName, path) : LocateUserFile(user, kHistoryFileName, path);
}

}  // namespace

torq::Status History::Open(const std::string& user_name, std::unique_ptr<History>* history) {
  std::string path;
  torq::Status s = LocateHistory(user_name, false, &path);
  if (!s.ok()) return s;
  return OpenFile(path, false, history);
}

torq::Status History::OpenOrCreate(const std::string& user_name, std::unique_ptr<History>* history) {
  std::string path;
  torq::Status s = LocateHistory(user_name, true, &path);
  if (!s.ok()) return s;
  return OpenFile(path, true, history);
}

torq::Status History::OpenFile(const std::string& path, bool create_schema, std::unique_ptr<History>* history) {
  // Cleared first, so that after any failure the caller holds no history, not even an earlier one.
  history->reset();
  SqliteDb db;
  torq::Status s = OpenExistingDb(path, &db);
  if (!s.ok()) return s;
  // Initialize hands SQLite a pointer to this object for the progress handler, so the object is
  // already on the heap, where it stays when the unique_ptr moves.
  std::unique_ptr<History> opened(new History(std::move(db), path));
  s = opened->Initialize(create_schema);
  if (!s.ok()) return s;
  *history = std::move(opened);
  return torq::Status::OK();
}

History::History(SqliteDb db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

History::~History() = default;

torq::Status History::Initialize(bool create_schema) {
  torq::Status s = ConfigureConnection(db_.get());
  if (!s.ok()) return s;
  sqlite3_progress_handler(db_.get(), kDeadlineCheckSteps, &History::PastDeadline, this);
  // One budget covers all of the setup below, not each statement of it.
  StartClock();
  s = create_schema ? CreateSchemaIfEmpty() : torq::Status::OK();
  int64_t version = 0;
  if (s.ok()) s = PragmaInt(db_.get(), "PRAGMA user_version", &version);
  // Version 0 is what a new file has before its tables are committed. A reader that arrives in
  // that gap is told that there is no history yet, not that the file is corrupt.
  if (s.ok() && version == 0 && !create_schema) return torq::Status::NotFound("no history yet: " + path_ + " is empty");
  if (s.ok() && version != kHistoryVersion) {
    return torq::Status::Corruption(path_ + " has history format version " + std::to_string(version));
  }
  // Version and shape are checked before the switch to WAL mode, which writes to the file: a
  // database that is not a history is refused before that.
  if (s.ok()) s = CheckSchemaShape(db_.get(), kHistorySchema, "a task history", path_);
  if (s.ok()) s = EnterWalMode(db_.get(), path_);
  // Like the store's removals, keeping need not wait for the disk, and the
  // checkpoint is left to later writers.
  if (s.ok()) s = Exec(db_.get(), "PRAGMA synchronous = NORMAL");
  if (s.ok()) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  struct {
    const char* sql;
    Statement* stmt;
  } const kStatements[] = {
      {"INSERT OR REPLACE INTO history (task_id, created, ended, progress, data) VALUES (?1, ?2, ?3, ?4, ?5)", &keep_},
      {"DELETE FROM history WHERE ended < ?1", &drop_old_},
      {"DELETE FROM history WHERE seq <= (SELECT seq FROM history ORDER BY seq DESC LIMIT 1 OFFSET ?1)",
       &drop_surplus_},
      {"SELECT count(*) FROM history", &count_},
      {"SELECT task_id, created, ended, progress, data FROM history ORDER BY seq DESC LIMIT ?2 OFFSET ?1", &read_},
      {"DELETE FROM history WHERE task_id = ?1", &dismiss_},
  };
  for (const auto& entry : kStatements) {
    // After the first failure the remaining statements are passed over and that first error is
    // returned.
    if (s.ok()) s = Prepare(db_.get(), entry.sql, entry.stmt);
  }
  return s;
}

// Two first disposals at once: the file is made once, the tables once.
torq::Status History::CreateSchemaIfEmpty() {
  WriteTransaction transaction(db_.get());
  torq::Status s = transaction.Begin();
  int64_t version = -1;
  int64_t objects = -1;
  // Read only after BEGIN IMMEDIATE has taken the write lock. Of two processes that create at
  // once, the second waits or fails there, and once inside it sees the tables of the first.
  if (s.ok()) s = PragmaInt(db_.get(), "PRAGMA user_version", &version);
  if (s.ok()) s = PragmaInt(db_.get(), "SELECT count(*) FROM sqlite_schema", &objects);
  if (!s.ok()) return s;
  // Leaves without a commit; the rollback undoes nothing, as only reads took place.
  if (version != 0 || objects != 0) return torq::Status::OK();  // judged by the checks that follow
  s = Exec(db_.get(), kHistorySchema);
  if (!s.ok()) return s;
  return transaction.Commit();
}

void History::StartClock() { deadline_ = std::chrono::steady_clock::now() + kStatementBudget; }

int History::PastDeadline(void* history) {
  // A result other than 0 makes SQLite abort the running statement with SQLITE_INTERRUPT, which
  // reaches the caller as an error status.
  return std::chrono::steady_clock::now() > static_cast<History*>(history)->deadline_ ? 1 : 0;
}

torq::Status History::Keep(const std::vector<FinishedTaskRecord>& records) {
  if (records.empty()) return torq::Status::OK();
  // The whole batch shares one budget, however many records it has.
  StartClock();
  WriteTransaction transaction(db_.get());
  torq::Status s = transaction.Begin();
  // The records need not be sorted by their end. The bound comes from this batch alone, so keeping
  // only tasks with old ends does not measure age from a newer task already in the file.
  int64_t latest_end = records.front().ended;
  for (const FinishedTaskRecord& record : records) {
    // REPLACE deletes the earlier row of the same task and inserts a new one with the highest seq,
    // so a task kept again moves to the front of the listing.
    if (s.ok()) s = Insert(record);
    latest_end = std::max(latest_end, record.ended);
  }
  if (s.ok()) s = DropBeyondBounds(latest_end);
  if (!s.ok()) return s;
  return transaction.Commit();
}

torq::Status History::Insert(const FinishedTaskRecord& record) {
  // Both texts are declared before the statement use, so they outlive it.
  const std::string progress = ToJsonText(record.progress);
  const std::string data = ToJsonText(record.data);
  StatementUse use(keep_.get());
  if (!use.BindText(1, record.task_id) || !use.BindInt64(2, record.created) || !use.BindInt64(3, record.ended) ||
      !use.BindText(4, progress) || !use.BindText(5, data)) {
    return SqliteStatus(db_.get(), SQLITE_ERROR, "cannot bind a kept task");
  }
  return StepDone(db_.get(), &use, "cannot keep a task");
}

torq::Status History::DropBeyondBounds(int64_t latest_end) {
  {
    StatementUse use(drop_old_.get());
    // With a latest end of 1802592001 the limit is 1802592001 - 2592000 = 1800000001. A task that
    // ended at 1800000000 goes; one that ended exactly at the limit stays.
    use.BindInt64(1, latest_end - kHistoryMaxAgeSeconds);
    torq::Status s = StepDone(db_.get(), &use, "cannot drop old tasks");
    if (!s.ok()) return s;
  }
  StatementUse use(drop_surplus_.get());
  // Counted from the newest, OFFSET 1000 lands on the 1001st row, and that row and all with a
  // lower seq go. With 1000 rows or fewer the subquery is NULL, the comparison is never true and
  // nothing is deleted.
  use.BindInt64(1, static_cast<int64_t>(kHistoryMaxTasks));
  return StepDone(db_.get(), &use, "cannot drop surplus tasks");
}

torq::Status History::Count(uint64_t* total) {
  StartClock();
  StatementUse use(count_.get());
  const int rc = use.Step();
  if (rc != SQLITE_ROW) return SqliteStatus(db_.get(), rc, "cannot count kept tasks");
  *total = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 0));
  return torq::Status::OK();
}

torq::Status History::Read(uint64_t offset, uint64_t limit, std::vector<FinishedTaskRecord>* records) {
  StartClock();
  records->clear();
  StatementUse use(read_.get());
  use.BindInt64(1, AsSqlCount(offset));
  // SQLite takes a negative LIMIT as no limit, while a plain 0 would return no rows. Note that the
  // limit is parameter 2 although it comes first in the SQL text.
  use.BindInt64(2, limit == 0 ? -1 : AsSqlCount(limit));
  JsonParser parser;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    FinishedTaskRecord record;
    const char* id = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    // The length is given explicitly; for a NULL column it is 0, which matches the empty string
    // used in its place.
    record.task_id.assign(id != nullptr ? id : "", static_cast<size_t>(sqlite3_column_bytes(use.get(), 0)));
    record.created = sqlite3_column_int64(use.get(), 1);
    record.ended = sqlite3_column_int64(use.get(), 2);
    record.progress = ColumnJson(&parser, use.get(), 3);
    record.data = ColumnJson(&parser, use.get(), 4);
    records->push_back(std::move(record));
  }
  // Rows read before the failure stay in the vector, so the status must be checked before the
  // records are used.
  if (rc != SQLITE_DONE) return SqliteStatus(db_.get(), rc, "cannot read kept tasks");
  return torq::Status::OK();
}

torq::Status History::Dismiss(const std::vector<std::string>& task_ids) {
  if (task_ids.empty()) return torq::Status::OK();
  StartClock();
  WriteTransaction transaction(db_.get());
  torq::Status s = transaction.Begin();
  for (size_t i = 0; s.ok() && i < task_ids.size(); ++i) {
    StatementUse use(dismiss_.get());
    // Returning here undoes the deletions made so far, through the destructor of the transaction.
    if (!use.BindText(1, task_ids[i])) return SqliteStatus(db_.get(), SQLITE_ERROR, "cannot bind a task identifier");
    // Deleting an id that is not there also ends with SQLITE_DONE, which is why unknown ids are no
    // error.
    s = StepDone(db_.get(), &use, "cannot dismiss a kept task");
  }
  if (!s.ok()) return s;
  return transaction.Commit();
}

torq::Status History::DismissAll() {
  StartClock();
  // A single statement is a transaction of its own, so no explicit one is needed.
  return Exec(db_.get(), "DELETE FROM history");
}

}  // namespace KEL
