#include "taskstore/sqlite_util.h"

#include <cctype>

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

torq::Status ConfigureConnection(sqlite3* db) {
  int rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return SqliteStatus(db, rc, "cannot set the busy timeout");
  return Exec(db, "PRAGMA foreign_keys = ON");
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
