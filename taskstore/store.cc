#include "taskstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "taskstore/store_fs.h"
#include "taskstore/store_log.h"
#include "taskstore/store_schema.h"

namespace KEL {
namespace {

// A removal that a power loss undoes is made again by the next reader, so
// a removal need not wait for the disk; a burst of removals rewrites the
// same few pages again and again, so its WAL is checkpointed every 32 MiB
// rather than every 4. A listing reads every task twice, in two orders: the
// pages of a large store should come from the file once.
constexpr char kReaderSettings[] =
    "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8192; PRAGMA wal_autocheckpoint = 8192";

const char* ColumnText(sqlite3_stmt* stmt, int column, size_t* size) {
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  *size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
  return text;
}

// A text column that SQLite could not hand over (out of memory) reads as
// null, as a missing one does; this tells the two apart.
bool ColumnLost(sqlite3_stmt* stmt, int column, const char* text) {
  return text == nullptr && sqlite3_column_type(stmt, column) != SQLITE_NULL;
}

// Opens the store file for a reader and reads its version: NotFound for
// what a producer has created but not yet given its tables, Busy for a
// locked store (so that a reader waits for it once only), PermissionDenied
// where SQLite cannot keep the WAL index. Any other failed read shows in the
// version check.
torq::Status OpenForReading(const std::string& path, bool as_it_lies, SqliteDb* db) {
  torq::Status s = as_it_lies ? OpenImmutableDb(path, db) : OpenExistingDb(path, db);
  if (s.ok()) s = ConfigureConnection(db->get());
  if (!s.ok()) return s;
  int64_t version = -1;
  int64_t objects = -1;
  s = PragmaInt(db->get(), "PRAGMA user_version", &version);
  if (s.code() == torq::Status::Code::kBusy) return torq::Status::Busy(path + ": " + s.message());
  if (s.code() == torq::Status::Code::kPermissionDenied) {
    return torq::Status::PermissionDenied(path + ": " + s.message());
  }
  if (s.ok() && version == 0 && PragmaInt(db->get(), "SELECT count(*) FROM sqlite_schema", &objects).ok() &&
      objects == 0) {
    return torq::Status::NotFound("no task store yet: " + path + " is empty");
  }
  return torq::Status::OK();
}

// A file this process may not write, with no WAL beside it, is read as it
// lies: SQLite would leave a WAL and its index behind in the file's
// read-only mode, which would later keep the user's producers out.
bool MayOnlyRead(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
         faccessat(AT_FDCWD, (path + "-wal").c_str(), F_OK, AT_EACCESS) != 0;
}

// SQLite reads the missing end of a file cut inside a page as zeros; a
// store file holds whole pages only.
torq::Status CheckWholePages(sqlite3* db, const std::string& path) {
  int64_t page_size = 0;
  torq::Status s = PragmaInt(db, "PRAGMA page_size", &page_size);
  if (!s.ok()) return torq::Status::Corruption(path + ": " + s.message());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return torq::Status::IOError("cannot inspect " + path);
  if (page_size <= 0 || st.st_size % page_size != 0) {
    return torq::Status::Corruption(path + " is cut short: " + std::to_string(st.st_size) +
                                    " bytes are not whole pages of " + std::to_string(page_size));
  }
  return torq::Status::OK();
}

// Reads share a snapshot only where SQLite's readers never hold up a
// writer: a WAL store, whose wal-index this process can watch for commits.
std::unique_ptr<WalIndexWatch> WatchForCommits(sqlite3* db) {
  Statement mode;
  if (!Prepare(db, "PRAGMA journal_mode", &mode).ok() || sqlite3_step(mode.get()) != SQLITE_ROW) return nullptr;
  const unsigned char* text = sqlite3_column_text(mode.get(), 0);
  if (text == nullptr || std::strcmp(reinterpret_cast<const char*>(text), "wal") != 0) return nullptr;
  std::unique_ptr<WalIndexWatch> watch;
  if (!WalIndexWatch::Open(db, &watch).ok()) return nullptr;
  return watch;
}

// Orders two identifiers as SQLite's BINARY collation does.
int CompareIds(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace

torq::Status CheckStoreFormat(sqlite3* db, const std::string& path) {
  int64_t version = 0;
  torq::Status s = PragmaInt(db, "PRAGMA user_version", &version);
  if (!s.ok()) return torq::Status::Corruption(path + ": " + s.message());
  if (version != kStoreVersion) {
    return torq::Status::Corruption(path + " has store format version " + std::to_string(version) + ", not " +
                                    std::to_string(kStoreVersion));
  }
  s = CheckWholePages(db, path);
  if (!s.ok()) return s;
  return CheckStoreSchema(db, path);
}

torq::Status Store::Open(const std::string& user_name, std::shared_ptr<Store>* store) {
  store->reset();
  StoreUser user;
  torq::Status s = LookupStoreUser(user_name, &user);
  if (!s.ok()) return s;
  std::string path;
  s = LocateStoreFile(user, &path);
  if (!s.ok()) return s;
  SqliteDb db;
  s = OpenForReading(path, MayOnlyRead(path), &db);
  // In a directory this process may not write, SQLite cannot make the WAL
  // index that connections share; such a store is read as its file lies.
  if (s.code() == torq::Status::Code::kPermissionDenied) s = OpenForReading(path, true, &db);
  if (s.ok()) s = CheckStoreFormat(db.get(), path);
  if (s.ok()) s = Exec(db.get(), kReaderSettings);
  if (!s.ok()) return s;
  std::unique_ptr<WalIndexWatch> watch = WatchForCommits(db.get());
  std::shared_ptr<Store> opened(new Store(std::move(db), path, user_name, std::move(watch)));
  s = opened->PrepareStatements();
  if (s.ok()) s = opened->NoteIdentity();
  if (!s.ok()) return s;
  *store = std::move(opened);
  return torq::Status::OK();
}

Store::Store(SqliteDb db, std::string path, std::string user_name, std::unique_ptr<WalIndexWatch> watch)
    : db_(std::move(db)), path_(std::move(path)), watch_(std::move(watch)), user_name_(std::move(user_name)) {}

torq::Status Store::NoteIdentity() {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return torq::Status::IOError("cannot inspect " + path_);
  opened_by_ = getpid();
  opened_as_ = geteuid();
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  return PragmaInt(db_.get(), "PRAGMA schema_version", &schema_version_);
}

bool Store::MayServeAgain(const std::string& user_name) {
  if (StillTrusted(user_name)) return true;
  // Closing would checkpoint, then delete the WAL by its name, which may
  // by now be another file's.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return false;
}

bool Store::StillTrusted(const std::string& user_name) {
  if (user_name != user_name_ || getpid() != opened_by_ || geteuid() != opened_as_) return false;
  StoreUser user;
  std::string path;
  struct stat st;
  if (!LookupStoreUser(user_name, &user).ok() || !LocateStoreFile(user, &path).ok() || path != path_ ||
      stat(path.c_str(), &st) != 0 || st.st_dev != file_dev_ || st.st_ino != file_ino_) {
    return false;
  }
  int64_t schema_version = 0;
  if (!PragmaInt(db_.get(), "PRAGMA schema_version", &schema_version).ok()) return false;
  if (schema_version == schema_version_) return CheckWholePages(db_.get(), path_).ok();
  // Another schema: trusted only as a fresh open would trust it.
  if (!CheckStoreFormat(db_.get(), path_).ok()) return false;
  schema_version_ = schema_version;
  return true;
}

void Store::EndRequest() {
  FlushRemovals();
  EndSnapshot();
  read_failed_ = false;
  // The history is checked afresh by the next request that keeps a task.
  history_.reset();
  history_status_ = torq::Status::OK();
  history_failure_logged_ = false;
}

Store::~Store() {
  FlushRemovals();
  EndSnapshot();
}

torq::Status Store::PrepareStatements() {
  struct {
    const char* sql;
    Statement* stmt;
  } const kStatements[] = {
      {"SELECT id FROM task ORDER BY id", &list_ids_},
      {"SELECT created, finished FROM task WHERE id = ?1", &find_task_},
      {"SELECT value FROM task_property WHERE task_id = ?1 AND name = ?2", &read_property_},
      {"SELECT name, value FROM task_property WHERE task_id = ?1 ORDER BY name", &read_properties_},
      {"DELETE FROM task WHERE id = ?1", &delete_task_},
      {"SELECT t.id, t.created, t.finished, p.value FROM task AS t LEFT JOIN task_property AS p"
       " ON p.task_id = t.id AND p.name = 'data' WHERE t.id >= ?1 ORDER BY t.id",
       &scan_},
  };
  for (const auto& entry : kStatements) {
    torq::Status s = Prepare(db_.get(), entry.sql, entry.stmt);
    if (!s.ok()) return torq::Status::Corruption(path_ + " does not hold the task tables: " + s.message());
  }
  return torq::Status::OK();
}

void Store::NoteFailure(int rc, const char* what) {
  read_failed_ = true;
  if (failure_logged_) return;
  failure_logged_ = true;
  KEL_LOG_ERROR("task store " + path_ + ": " + what + " failed, taken as no tasks: " +
                SqliteStatus(db_.get(), rc, "sqlite").ToString());
}

void Store::BeginRead() {
  if (!watch_) return;
  const auto now = std::chrono::steady_clock::now();
  if (snapshot_open_ && (now - snapshot_began_ > kSnapshotBound || watch_->Current() != snapshot_header_)) {
    EndSnapshot();
  }
  if (snapshot_open_) return;
  // Taken before the snapshot starts at the next step: a commit in between
  // only ends the snapshot once more than needed.
  snapshot_header_ = watch_->Current();
  if (!Exec(db_.get(), "BEGIN").ok()) return;
  snapshot_open_ = true;
  snapshot_began_ = now;
}

void Store::EndSnapshot() {
  if (scan_state_ != ScanState::kClosed) sqlite3_reset(scan_.get());
  scan_state_ = ScanState::kClosed;
  if (!snapshot_open_) return;
  snapshot_open_ = false;
  if (!Exec(db_.get(), "COMMIT").ok()) Exec(db_.get(), "ROLLBACK");
}

std::string_view Store::ScanId() const {
  size_t size = 0;
  const char* id = ColumnText(scan_.get(), 0, &size);
  return id != nullptr ? std::string_view(id, size) : std::string_view();
}

void Store::StepScan() {
  const int rc = sqlite3_step(scan_.get());
  if (rc == SQLITE_ROW) {
    scan_state_ = ScanState::kRow;
  } else if (rc == SQLITE_DONE) {
    scan_state_ = ScanState::kEnd;
  } else {
    NoteFailure(rc, "reading tasks");
    scan_state_ = ScanState::kError;
  }
}

void Store::SeekScan(std::string_view id) {
  sqlite3_reset(scan_.get());
  if (sqlite3_bind_text(scan_.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    scan_state_ = ScanState::kError;
    return;
  }
  StepScan();
}

// Callers ask for identifiers in ascending order, mostly near each other;
// a wider gap is crossed by a new search rather than row by row.
Store::ScanState Store::ScanTo(std::string_view id) {
  constexpr int kStepsBeforeSeek = 8;
  if (scan_state_ == ScanState::kRow && CompareIds(ScanId(), id) < 0) {
    for (int i = 0; i < kStepsBeforeSeek && scan_state_ == ScanState::kRow && CompareIds(ScanId(), id) < 0; ++i) {
      StepScan();
    }
    // Stepped from below `id` to past it: there is no such task.
    if (scan_state_ == ScanState::kEnd) return ScanState::kEnd;
    if (scan_state_ == ScanState::kRow && CompareIds(ScanId(), id) > 0) return ScanState::kEnd;
  }
  if (scan_state_ != ScanState::kRow || ScanId() != id) SeekScan(id);
  if (scan_state_ == ScanState::kRow && ScanId() != id) return ScanState::kEnd;
  return scan_state_;
}

bool Store::IsQueued(std::string_view id) const {
  return !queued_ids_.empty() && queued_ids_.count(id) > 0;
}

Json::Value Store::ListIds(const char* prefix) {
  BeginRead();
  Json::Value ids(Json::arrayValue);
  size_t prefix_size = prefix != nullptr ? std::strlen(prefix) : 0;
  StatementUse use(list_ids_.get());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    size_t size = 0;
    const char* id = ColumnText(use.get(), 0, &size);
    if (id == nullptr ||
        !torq::StartsWithIgnoringAsciiCase(std::string_view(id, size), std::string_view(prefix, prefix_size)) ||
        IsQueued(std::string_view(id, size))) {
      continue;
    }
    ids.append(Json::Value(id, id + size));
  }
  if (rc != SQLITE_DONE) {
    NoteFailure(rc, "listing tasks");
    return Json::Value(Json::arrayValue);
  }
  return ids;
}

bool Store::FindTask(const char* id, TaskRow* row) {
  BeginRead();
  if (IsQueued(id)) return false;
  if (!snapshot_open_) return FindTaskByQuery(id, row);
  if (ScanTo(id) != ScanState::kRow) return false;
  row->created = sqlite3_column_int64(scan_.get(), 1);
  row->finished = sqlite3_column_int64(scan_.get(), 2) != 0;
  return true;
}

bool Store::FindTaskByQuery(const char* id, TaskRow* row) {
  StatementUse use(find_task_.get());
  if (!use.BindText(1, id, std::strlen(id))) return false;
  int rc = use.Step();
  if (rc == SQLITE_ROW) {
    row->created = sqlite3_column_int64(use.get(), 0);
    row->finished = sqlite3_column_int64(use.get(), 1) != 0;
    return true;
  }
  if (rc != SQLITE_DONE) NoteFailure(rc, "reading a task");
  return false;
}

Json::Value Store::ReadProperty(const std::string& id, const char* name) {
  BeginRead();
  Json::Value value;
  if (IsQueued(id)) return value;
  // The "data" of the task that the scan stands on came with its row.
  if (scan_state_ == ScanState::kRow && std::strcmp(name, "data") == 0 && ScanId() == id) {
    size_t size = 0;
    const char* text = ColumnText(scan_.get(), 3, &size);
    if (ColumnLost(scan_.get(), 3, text)) NoteFailure(SQLITE_NOMEM, "reading a task's data");
    if (text != nullptr) parser_.Parse(text, text + size, &value);
    return value;
  }
  return ReadPropertyByQuery(id, name);
}

Json::Value Store::ReadPropertyByQuery(const std::string& id, const char* name) {
  Json::Value value;
  StatementUse use(read_property_.get());
  if (!use.BindText(1, id) || !use.BindText(2, name, std::strlen(name))) {
    NoteFailure(SQLITE_NOMEM, "reading a task property");
    return value;
  }
  int rc = use.Step();
  if (rc == SQLITE_ROW) {
    size_t size = 0;
    const char* text = ColumnText(use.get(), 0, &size);
    if (ColumnLost(use.get(), 0, text)) NoteFailure(SQLITE_NOMEM, "reading a task property");
    if (text != nullptr) parser_.Parse(text, text + size, &value);
  } else if (rc != SQLITE_DONE) {
    NoteFailure(rc, "reading a task property");
  }
  return value;
}

Json::Value Store::ReadProperties(const std::string& id) {
  BeginRead();
  Json::Value properties(Json::objectValue);
  if (IsQueued(id)) return properties;
  StatementUse use(read_properties_.get());
  if (!use.BindText(1, id)) return properties;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    size_t name_size = 0;
    size_t text_size = 0;
    const char* name = ColumnText(use.get(), 0, &name_size);
    const char* text = ColumnText(use.get(), 1, &text_size);
    if (name == nullptr) continue;
    Json::Value value;
    if (text != nullptr) parser_.Parse(text, text + text_size, &value);
    properties[std::string(name, name_size)] = value;
  }
  if (rc != SQLITE_DONE) NoteFailure(rc, "reading task properties");
  return properties;
}

bool Store::QueueRemoval(const std::string& id, RemovalStep before_delete,
                         std::optional<FinishedTaskRecord> final_records) {
  if (sqlite3_db_readonly(db_.get(), "main") != 0 || IsQueued(id)) return false;
  // After a failed read, what this request reported and would keep may be
  // a default in place of a record: such a task stays, to be reported
  // again whole.
  if (final_records.has_value() && read_failed_) return false;
  BeginRead();
  // The scan standing on the task's row has just shown it there.
  const bool on_its_row = scan_state_ == ScanState::kRow && ScanId() == id;
  TaskRow row;
  if (!on_its_row && !FindTaskByQuery(id.c_str(), &row)) return false;
  removals_.push_back({id, std::move(before_delete), std::move(final_records)});
  queued_ids_.insert(removals_.back().id);
  return true;
}

void Store::FlushRemovals() {
  if (removals_.empty()) return;
  EndSnapshot();
  queued_ids_.clear();  // its views would not follow the sort
  // In identifier order, neighbours share the pages of both tables' keys,
  // so that each chunk rewrites few of them.
  std::sort(removals_.begin(), removals_.end(),
            [](const QueuedRemoval& a, const QueuedRemoval& b) { return a.id < b.id; });
  size_t next = 0;
  while (next < removals_.size()) {
    KeepHistoryAhead(next);
    std::chrono::steady_clock::duration held{};
    if (!CommitRemovalChunk(&next, &held)) break;
    // A producer's busy handler retries at growing intervals of a
    // millisecond and more: a gap as long as the chunk held the store lets
    // it in rather than past the next chunk, also where a chunk is slow.
    const std::chrono::steady_clock::duration pause = std::max<std::chrono::steady_clock::duration>(held, kPauseBetweenChunks);
    if (next < removals_.size()) std::this_thread::sleep_for(pause);
  }
  removals_.clear();
  // The checkpoint on closing would wait for the disk twice; the store's
  // next writer, or a reader that only reads, does it instead.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// False when the chunk did not commit: its tasks, and those after it, stay.
bool Store::CommitRemovalChunk(size_t* next, std::chrono::steady_clock::duration* held) {
  torq::Status s = Exec(db_.get(), "BEGIN IMMEDIATE");
  if (!s.ok()) {
    NoteFailure(SQLITE_BUSY, "removing tasks");
    return false;
  }
  const auto began = std::chrono::steady_clock::now();
  for (size_t done = 0; *next < removals_.size() && done < kRemovalChunk; ++done, ++*next) {
    if (done > 0 && std::chrono::steady_clock::now() - began > kRemovalChunkTime) break;
    if (!RemoveQueued(removals_[*next])) {
      Exec(db_.get(), "ROLLBACK");
      return false;
    }
  }
  s = Exec(db_.get(), "COMMIT");
  *held = std::chrono::steady_clock::now() - began;
  if (s.ok()) return true;
  KEL_LOG_ERROR("task store " + path_ + ": removals not committed: " + s.ToString());
  Exec(db_.get(), "ROLLBACK");
  return false;
}

void Store::KeepHistoryAhead(size_t next) {
  const size_t end = std::min(removals_.size(), next + kRemovalChunk);
  std::vector<FinishedTaskRecord> records;
  for (size_t i = next; i < end; ++i) {
    if (removals_[i].final_records.has_value() && !removals_[i].history_kept) {
      records.push_back(*removals_[i].final_records);
    }
  }
  if (records.empty()) return;
  History* history = OpenHistory();
  if (history == nullptr) return;
  torq::Status s = history->Keep(records);
  if (!s.ok()) {
    if (!history_failure_logged_) {
      history_failure_logged_ = true;
      KEL_LOG_ERROR("task history of " + path_ + " not kept, its finished tasks stay in the store: " + s.ToString());
    }
    return;
  }
  for (size_t i = next; i < end; ++i) removals_[i].history_kept = true;
}

History* Store::OpenHistory() {
  if (!history_ && history_status_.ok()) history_status_ = History::OpenOrCreate(user_name_, &history_);
  if (!history_ && !history_failure_logged_) {
    history_failure_logged_ = true;
    KEL_LOG_ERROR("task history of " + path_ + " not opened, its finished tasks stay in the store: " +
                  history_status_.ToString());
  }
  return history_.get();
}

// False when the transaction cannot go on.
bool Store::RemoveQueued(const QueuedRemoval& removal) {
  // Its outcome would be lost with it.
  if (removal.final_records.has_value() && !removal.history_kept) return true;
  if (removal.before_delete) {
    torq::Status kept = removal.before_delete(db_.get(), removal.id);
    if (!kept.ok()) {
      KEL_LOG_ERROR("task store " + path_ + ": task kept, its removal step failed: " + kept.ToString());
      return true;
    }
  }
  StatementUse use(delete_task_.get());
  if (!use.BindText(1, removal.id)) return false;
  const int rc = use.Step();
  if (rc == SQLITE_DONE) return true;
  NoteFailure(rc, "removing a task");
  return false;
}

}  // namespace KEL
