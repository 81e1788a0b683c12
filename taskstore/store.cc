#include "taskstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>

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
    "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 8192";

const char* ColumnText(sqlite3_stmt* stmt, int column, size_t* size) {
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  *size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
  return text;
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
  std::shared_ptr<Store> opened(new Store(std::move(db), path, user_name));
  s = opened->PrepareStatements();
  if (!s.ok()) return s;
  *store = std::move(opened);
  return torq::Status::OK();
}

Store::Store(SqliteDb db, std::string path, std::string user_name)
    : db_(std::move(db)), path_(std::move(path)), user_name_(std::move(user_name)) {}

Store::~Store() = default;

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
  };
  for (const auto& entry : kStatements) {
    torq::Status s = Prepare(db_.get(), entry.sql, entry.stmt);
    if (!s.ok()) return torq::Status::Corruption(path_ + " does not hold the task tables: " + s.message());
  }
  return torq::Status::OK();
}

void Store::NoteFailure(int rc, const char* what) {
  if (failure_logged_) return;
  failure_logged_ = true;
  KEL_LOG_ERROR("task store " + path_ + ": " + what + " failed, taken as no tasks: " +
                SqliteStatus(db_.get(), rc, "sqlite").ToString());
}

Json::Value Store::ListIds(const char* prefix) {
  Json::Value ids(Json::arrayValue);
  size_t prefix_size = prefix != nullptr ? std::strlen(prefix) : 0;
  StatementUse use(list_ids_.get());
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    size_t size = 0;
    const char* id = ColumnText(use.get(), 0, &size);
    if (id == nullptr ||
        !torq::StartsWithIgnoringAsciiCase(std::string_view(id, size), std::string_view(prefix, prefix_size))) {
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
  Json::Value value;
  StatementUse use(read_property_.get());
  if (!use.BindText(1, id) || !use.BindText(2, name, std::strlen(name))) return value;
  int rc = use.Step();
  if (rc == SQLITE_ROW) {
    size_t size = 0;
    const char* text = ColumnText(use.get(), 0, &size);
    if (text != nullptr) parser_.Parse(text, text + size, &value);
  } else if (rc != SQLITE_DONE) {
    NoteFailure(rc, "reading a task property");
  }
  return value;
}

Json::Value Store::ReadProperties(const std::string& id) {
  Json::Value properties(Json::objectValue);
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

bool Store::DeleteTask(const std::string& id) {
  StatementUse use(delete_task_.get());
  if (!use.BindText(1, id)) return false;
  int rc = use.Step();
  if (rc != SQLITE_DONE) {
    NoteFailure(rc, "removing a task");
    return false;
  }
  // The checkpoint on closing would wait for the disk twice; the store's
  // next writer, or a reader that only reads, does it instead.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return sqlite3_changes(db_.get()) > 0;
}

torq::Status Store::KeepFinalRecords(const FinishedTaskRecord& record) {
  if (!history_ && history_status_.ok()) history_status_ = History::OpenOrCreate(user_name_, &history_);
  torq::Status s = history_ ? history_->Keep({record}) : history_status_;
  if (!s.ok() && !history_failure_logged_) {
    history_failure_logged_ = true;
    KEL_LOG_ERROR("task history of " + path_ + " not kept, its finished tasks stay in the store: " + s.ToString());
  }
  return s;
}

}  // namespace KEL
