#include "taskstore/sqlite_util.h"

#include <cctype>
#include <cstring>

namespace KEL {

torq::Status SqliteStatus(sqlite3* db, int rc, const std::string& what) {
  std::string message = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return torq::Status::Busy(message);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // a schema that does not fit our statements
      return torq::Status::Corruption(message);
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      return torq::Status::PermissionDenied(message);
    default:
      return torq::Status::IOError(message);
  }
}

namespace {

torq::Status OpenDb(const std::string& name, int flags, const std::string& path, SqliteDb* db) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb owned(handle);
  if (rc != SQLITE_OK) return SqliteStatus(handle, rc, "cannot open " + path);
  sqlite3_extended_result_codes(handle, 1);
  *db = std::move(owned);
  return torq::Status::OK();
}

// Gives each statement of a connection `limit` from the moment it starts
// running. Owned by the connection: freed when the connection closes.
class StatementDeadline {
 public:
  static int Install(sqlite3* db, std::chrono::milliseconds limit) {
    auto* deadline = new StatementDeadline(limit);
    int rc = sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, &StatementDeadline::OnTrace, deadline);
    if (rc != SQLITE_OK) {
      delete deadline;
      return rc;
    }
    sqlite3_progress_handler(db, kOpsPerCheck, &StatementDeadline::IsPast, deadline);
    return SQLITE_OK;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A check costs a clock read; SQLite runs some millions of steps a second.
  static constexpr int kOpsPerCheck = 10000;

  explicit StatementDeadline(std::chrono::milliseconds limit) : limit_(limit) {}

  static int OnTrace(unsigned event, void* context, void* subject, void* detail) {
    auto* self = static_cast<StatementDeadline*>(context);
    if (event == SQLITE_TRACE_CLOSE) {
      sqlite3* db = static_cast<sqlite3*>(subject);
      sqlite3_progress_handler(db, 0, nullptr, nullptr);
      sqlite3_trace_v2(db, 0, nullptr, nullptr);
      delete self;
      return 0;
    }
    // A trigger's program starts with its own event, its text a comment;
    // it runs within its statement's time.
    const char* sql = static_cast<const char*>(detail);
    if (sql == nullptr || std::strncmp(sql, "--", 2) != 0) self->deadline_ = Clock::now() + self->limit_;
    return 0;
  }

  static int IsPast(void* context) { return Clock::now() > static_cast<StatementDeadline*>(context)->deadline_; }

  const std::chrono::milliseconds limit_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// "file:" and the path with every byte outside the unreserved ones escaped.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

}  // namespace

torq::Status OpenExistingDb(const std::string& path, SqliteDb* db) {
  return OpenDb(path, SQLITE_OPEN_READWRITE, path, db);
}

torq::Status OpenImmutableDb(const std::string& path, SqliteDb* db) {
  return OpenDb(FileUri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path, db);
}

torq::Status ConfigureConnection(sqlite3* db, std::chrono::milliseconds statement_limit) {
  int rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot set the busy timeout");
  const struct {
    int option;
    int value;
  } kSettings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
  };
  for (const auto& setting : kSettings) {
    rc = sqlite3_db_config(db, setting.option, setting.value, nullptr);
    if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot make the connection defensive");
  }
  rc = StatementDeadline::Install(db, statement_limit);
  if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot bound the statements in time");
  // The file is the user's to write: every page is checked as it is read,
  // and none is mapped, so a page changed under us is never read in place.
  return Exec(db, "PRAGMA foreign_keys = ON; PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0");
}

torq::Status Prepare(sqlite3* db, const char* sql, Statement* stmt) {
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
  stmt->reset(handle);
  if (rc != SQLITE_OK) return SqliteStatus(db, rc, std::string("cannot prepare \"") + sql + "\"");
  return torq::Status::OK();
}

torq::Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteStatus(db, rc, std::string("cannot run \"") + sql + "\"");
  return torq::Status::OK();
}

torq::Status PragmaInt(sqlite3* db, const char* sql, int64_t* value) {
  Statement stmt;
  torq::Status s = Prepare(db, sql, &stmt);
  if (!s.ok()) return s;
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return SqliteStatus(db, rc, std::string("cannot read \"") + sql + "\"");
  *value = sqlite3_column_int64(stmt.get(), 0);
  return torq::Status::OK();
}

// Switching to WAL takes an exclusive lock that the busy timeout does not
// wait for, so writers opening a new file together retry it here.
torq::Status EnterWalMode(sqlite3* db, const std::string& path) {
  constexpr int kAttempts = 500;
  constexpr int kPauseMs = 10;
  for (int attempt = 0;; ++attempt) {
    Statement journal;
    torq::Status s = Prepare(db, "PRAGMA journal_mode = WAL", &journal);
    if (!s.ok()) return s;
    int rc = sqlite3_step(journal.get());
    if (rc == SQLITE_ROW) {
      const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(journal.get(), 0));
      if (mode != nullptr && std::string(mode) == "wal") return torq::Status::OK();
      return torq::Status::IOError(path + " stays in journal mode " + (mode != nullptr ? mode : "?"));
    }
    if ((rc & 0xff) != SQLITE_BUSY || attempt + 1 >= kAttempts) {
      return SqliteStatus(db, rc, "cannot put " + path + " in WAL mode");
    }
    sqlite3_sleep(kPauseMs);
  }
}

}  // namespace KEL
