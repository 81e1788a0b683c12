/*
 * Writes the task store of one user over a single SQLite connection. Open finds the user, turns
 * away callers that are neither root nor that user, makes sure the file exists and builds an Impl,
 * which owns the connection and its prepared statements. The public methods pass their work to
 * Impl, which makes each change in a transaction of its own that rolls back unless it was
 * committed. Values are checked and turned into JSON text before the write lock is taken. The
 * set-up order in Initialize matters, because later steps rely on earlier ones.
 */
#include "taskstore/task_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "common/strict_json.h"
#include "taskstore/json_text.h"
#include "taskstore/sqlite_util.h"
#include "taskstore/store.h"
#include "taskstore/store_fs.h"
#include "taskstore/store_schema.h"

namespace KEL {
namespace {

// Counted in bytes and without the unique part, which is appended to the prefix.
constexpr size_t kMaxPrefixSize = 256;

// The bytes are read as unsigned char: where char is signed, 0xC3 from a UTF-8 letter would be
// negative and pass for a control byte.
bool HasControlByte(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// JsonCpp writes NaN as null and infinity as text it cannot read back.
bool HoldsNonFiniteNumber(const Json::Value& value) {
  if (value.isDouble()) return !std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    // Iterating over an object yields its member values, so arrays and objects share this loop,
    // and an empty one gives false. An object whose member is the array 1, NaN is followed through
    // object, array and number, and gives true.
    for (const Json::Value& item : value) {
      if (HoldsNonFiniteNumber(item)) return true;
    }
  }
  return false;
}

// JsonCpp writes the bytes of a string as they are, so a string that is not
// UTF-8 would make a text that no reader takes for JSON.
torq::Status NotJson(const std::string& what) {
  return torq::Status::InvalidArgument(what + " holds text that is not UTF-8, which JSON cannot carry");
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal. If 5 of the 8
// bytes arrive, the next round asks for 3 at offset 5. Any other failure ends the call, so a
// partly filled word is never reported as good.
torq::Status RandomWord(uint64_t* word) {
  size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(word);
  while (filled < sizeof(*word)) {
    ssize_t n = getrandom(bytes + filled, sizeof(*word) - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return torq::Status::IOError("no random bytes for a task identifier");
    filled += static_cast<size_t>(n);
  }
  return torq::Status::OK();
}

// Time, process id and 64 random bits: unique across processes also within
// one second, and after a process id is reused.
torq::Status UniqueIdPart(std::string* part) {
  uint64_t random = 0;
  torq::Status s = RandomWord(&random);
  if (!s.ok()) return s;
  char text[64];
  // Zero padding keeps the fields in fixed places. At 1700000000 seconds, process 1234 gives
  // 6553f100, then 000004d2, then sixteen random digits, 32 characters in all. Even a time of
  // sixteen digits would fit the buffer.
  std::snprintf(text, sizeof(text), "%08" PRIx64 "%08" PRIx32 "%016" PRIx64,
                static_cast<uint64_t>(std::time(nullptr)), static_cast<uint32_t>(getpid()), random);
  *part = text;
  return torq::Status::OK();
}

// For statements that return no rows: anything but SQLITE_DONE, a row included, counts as a
// failure.
torq::Status StepDone(sqlite3* db, StatementUse* use, const char* what) {
  int rc = use->Step();
  if (rc != SQLITE_DONE) return SqliteStatus(db, rc, what);
  return torq::Status::OK();
}

}  // namespace

class TaskWriter::Impl {
 public:
  static torq::Status Open(const std::string& path, std::unique_ptr<Impl>* impl);

  torq::Status Create(const std::string& prefix, const Json::Value* data, std::string* task_id);
  torq::Status SetProperty(const std::string& task_id, const std::string& name, const Json::Value& value);
  torq::Status Finish(const std::string& task_id);
  torq::Status Remove(const std::string& task_id);

 private:
  // BEGIN IMMEDIATE at Begin(); rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(Impl* impl) : impl_(impl) {}
    // The early returns between Begin and Commit rely on this rollback. After a failed Begin open_
    // is still false, so no ROLLBACK runs without a transaction. The result is dropped because a
    // destructor cannot report it.
    ~Transaction() {
      if (open_) StatementUse(impl_->rollback_.get()).Step();
    }
    // A copy would roll back the same transaction a second time.
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    torq::Status Begin();
    torq::Status Commit();

   private:
    Impl* impl_;
    bool open_ = false;
  };

  explicit Impl(SqliteDb db) : db_(std::move(db)) {}
  torq::Status Initialize(const std::string& path);
  torq::Status IsEmpty(bool* empty);
  torq::Status CheckUnlessEmpty(const std::string& path);
  torq::Status EnsureSchema(const std::string& path);
  torq::Status PrepareTaskStatements();
  torq::Status InsertTask(const std::string& task_id, bool* taken);
  torq::Status WriteProperty(const std::string& task_id, const std::string& name, const std::string& text);
  torq::Status ChangeTask(sqlite3_stmt* stmt, const std::string& task_id, const char* what);

  // Declared before the statements and so destroyed after them, since they were prepared on this
  // connection.
  SqliteDb db_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement insert_task_;
  Statement upsert_property_;
  Statement finish_task_;
  Statement delete_task_;
};

// IMMEDIATE takes the write lock at once, so what is read inside the transaction stays true until
// it ends. Another writer's lock shows up as a failure here and not halfway through the change.
torq::Status TaskWriter::Impl::Transaction::Begin() {
  StatementUse use(impl_->begin_.get());
  torq::Status s = StepDone(impl_->db_.get(), &use, "cannot start a write");
  open_ = s.ok();
  return s;
}

torq::Status TaskWriter::Impl::Transaction::Commit() {
  StatementUse use(impl_->commit_.get());
  torq::Status s = StepDone(impl_->db_.get(), &use, "cannot commit a write");
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open, so the destructor still has to roll it back.
  if (s.ok()) open_ = false;
  return s;
}

torq::Status TaskWriter::Impl::Open(const std::string& path, std::unique_ptr<Impl>* impl) {
  SqliteDb db;
  torq::Status s = OpenExistingDb(path, &db);
  if (!s.ok()) return s;
  // The constructor is private, which std::make_unique could not reach. If Initialize fails, this
  // object goes away with its connection and *impl stays as it was.
  std::unique_ptr<Impl> opened(new Impl(std::move(db)));
  s = opened->Initialize(path);
  if (!s.ok()) return s;
  *impl = std::move(opened);
  return torq::Status::OK();
}

// Each step runs only if the ones before it succeeded, so the first error is the one returned.
torq::Status TaskWriter::Impl::Initialize(const std::string& path) {
  torq::Status s = ConfigureConnection(db_.get());
  // A store that is not ours is refused before anything is written to it,
  // its journal mode included.
  if (s.ok()) s = CheckUnlessEmpty(path);
  // SQLite cannot switch to WAL inside a transaction, so the check before this step runs without
  // the write lock and EnsureSchema repeats it under the lock.
  if (s.ok()) s = EnterWalMode(db_.get(), path);
  // WAL keeps the file consistent without a sync at every progress step.
  if (s.ok()) s = Exec(db_.get(), "PRAGMA synchronous = NORMAL");
  // The three transaction statements have to exist before EnsureSchema, which opens a transaction
  // with them.
  if (s.ok()) s = Prepare(db_.get(), "BEGIN IMMEDIATE", &begin_);
  if (s.ok()) s = Prepare(db_.get(), "COMMIT", &commit_);
  if (s.ok()) s = Prepare(db_.get(), "ROLLBACK", &rollback_);
  if (s.ok()) s = EnsureSchema(path);
  // Comes last because SQLite resolves table and column names while preparing, and in a new store
  // the tables exist only after EnsureSchema.
  if (s.ok()) s = PrepareTaskStatements();
  return s;
}

// Both numbers must be 0: tables without a version, or a version without tables, do not make a new
// store. *empty means something only when the status is OK, since a failed query can leave it
// true.
torq::Status TaskWriter::Impl::IsEmpty(bool* empty) {
  int64_t version = 0;
  int64_t objects = 0;
  torq::Status s = PragmaInt(db_.get(), "PRAGMA user_version", &version);
  if (s.ok()) s = PragmaInt(db_.get(), "SELECT count(*) FROM sqlite_schema", &objects);
  *empty = version == 0 && objects == 0;
  return s;
}

// An empty database passes, because EnsureSchema will give it its tables.
torq::Status TaskWriter::Impl::CheckUnlessEmpty(const std::string& path) {
  bool empty = false;
  torq::Status s = IsEmpty(&empty);
  if (!s.ok()) return s;
  return empty ? torq::Status::OK() : CheckStoreFormat(db_.get(), path);
}

// A new store gets its tables; any other must already be ours.
torq::Status TaskWriter::Impl::EnsureSchema(const std::string& path) {
  Transaction transaction(this);
  torq::Status s = transaction.Begin();
  if (!s.ok()) return s;
  bool empty = false;
  // Asked again under the write lock. Two producers may both have found the file empty; the second
  // to get the lock then sees the first one's tables and checks them instead of creating them
  // again.
  s = IsEmpty(&empty);
  if (!s.ok()) return s;
  s = empty ? CreateStoreSchema(db_.get()) : CheckStoreFormat(db_.get(), path);
  if (!s.ok()) return s;
  // For a store that already had its tables this commits no change and just releases the lock.
  return transaction.Commit();
}

torq::Status TaskWriter::Impl::PrepareTaskStatements() {
  sqlite3* db = db_.get();
  torq::Status s = Prepare(db, "INSERT INTO task (id, created, finished) VALUES (?1, ?2, 0)", &insert_task_);
  if (s.ok()) {
    // Keeps one row for each task and name: progress 0.1 followed by 0.5 leaves a single row
    // holding 0.5.
    s = Prepare(db,
                "INSERT INTO task_property (task_id, name, value) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (task_id, name) DO UPDATE SET value = excluded.value",
                &upsert_property_);
  }
  if (s.ok()) s = Prepare(db, "UPDATE task SET finished = 1 WHERE id = ?1", &finish_task_);
  // The task's properties are not named here; the ON DELETE CASCADE of the schema removes them
  // with the task.
  if (s.ok()) s = Prepare(db, "DELETE FROM task WHERE id = ?1", &delete_task_);
  return s;
}

torq::Status TaskWriter::Impl::InsertTask(const std::string& task_id, bool* taken) {
  StatementUse use(insert_task_.get());
  if (!use.BindText(1, task_id) || !use.BindInt64(2, static_cast<int64_t>(std::time(nullptr)))) {
    return SqliteStatus(db_.get(), sqlite3_errcode(db_.get()), "cannot bind a new task");
  }
  // Telling a taken identifier from other broken constraints takes SQLite's extended result codes.
  // A taken one sets the flag and also returns an error, which the caller passes on when its
  // attempts run out.
  int rc = use.Step();
  *taken = rc == SQLITE_CONSTRAINT_PRIMARYKEY;
  if (rc != SQLITE_DONE) return SqliteStatus(db_.get(), rc, "cannot create a task");
  return torq::Status::OK();
}

torq::Status TaskWriter::Impl::WriteProperty(const std::string& task_id, const std::string& name,
                                             const std::string& text) {
  StatementUse use(upsert_property_.get());
  if (!use.BindText(1, task_id) || !use.BindText(2, name) || !use.BindText(3, text)) {
    return SqliteStatus(db_.get(), sqlite3_errcode(db_.get()), "cannot bind a task property");
  }
  int rc = use.Step();
  // No query looks for the task beforehand. The foreign key is checked as the statement runs, so
  // an unknown task is found here and not at the commit.
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return torq::Status::NotFound("no task " + task_id);
  if (rc != SQLITE_DONE) return SqliteStatus(db_.get(), rc, "cannot write property " + name);
  return torq::Status::OK();
}

// A null data pointer means a task without a "data" property, while a pointer to a JSON null still
// stores one. *task_id is set only after the commit.
torq::Status TaskWriter::Impl::Create(const std::string& prefix, const Json::Value* data, std::string* task_id) {
  if (prefix.size() > kMaxPrefixSize || HasControlByte(prefix)) {
    return torq::Status::InvalidArgument("task identifier prefix too long or holding control bytes");
  }
  // Has to come before the strict JSON check: a NaN would be written as null, which is valid JSON,
  // and the number would be lost without an error.
  if (data != nullptr && HoldsNonFiniteNumber(*data)) {
    return torq::Status::InvalidArgument("task data holds a number that JSON cannot carry");
  }
  // Built once, ahead of the loop, so the write lock is not held meanwhile and a retry does not
  // repeat the work.
  const std::string text = data != nullptr ? ToJsonText(*data) : std::string();
  if (data != nullptr && !torq::IsStrictJsonText(text.data(), text.data() + text.size())) {
    return NotJson("the task data");
  }
  torq::Status s;
  for (int attempt = 0; attempt < 3; ++attempt) {  // a taken identifier is all but impossible
    std::string part;
    s = UniqueIdPart(&part);
    if (!s.ok()) return s;
    std::string id = prefix + part;
    // Lives inside the loop so that a retry destroys it, and with that rolls back, before the next
    // Begin. SQLite does not nest BEGIN.
    Transaction transaction(this);
    s = transaction.Begin();
    if (!s.ok()) return s;
    bool taken = false;
    s = InsertTask(id, &taken);
    if (taken) continue;
    // Shares the transaction with the insert, so no reader sees the task without its data, and a
    // failed property leaves no task behind.
    if (s.ok() && data != nullptr) s = WriteProperty(id, "data", text);
    if (s.ok()) s = transaction.Commit();
    if (s.ok()) *task_id = std::move(id);
    return s;
  }
  // Reached when three identifiers in a row were taken; s then holds the error of the last insert.
  return s;
}

torq::Status TaskWriter::Impl::SetProperty(const std::string& task_id, const std::string& name,
                                           const Json::Value& value) {
  // Text handled as a C string ends at a NUL, so two names that differ only after it could be
  // taken for the same one.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return torq::Status::InvalidArgument("a property name is not empty and holds no NUL byte");
  }
  if (HoldsNonFiniteNumber(value)) {
    return torq::Status::InvalidArgument("property " + name + " holds a number that JSON cannot carry");
  }
  const std::string text = ToJsonText(value);
  if (!torq::IsStrictJsonText(text.data(), text.data() + text.size())) return NotJson("property " + name);
  // Starts after the checks, so a value that is turned down never waits for the write lock.
  Transaction transaction(this);
  torq::Status s = transaction.Begin();
  if (s.ok()) s = WriteProperty(task_id, name, text);
  if (s.ok()) s = transaction.Commit();
  return s;
}

// Shared by Finish and Remove; the statement must take the task identifier as its first and only
// parameter.
torq::Status TaskWriter::Impl::ChangeTask(sqlite3_stmt* stmt, const std::string& task_id, const char* what) {
  Transaction transaction(this);
  torq::Status s = transaction.Begin();
  if (!s.ok()) return s;
  {
    StatementUse use(stmt);
    if (!use.BindText(1, task_id)) return SqliteStatus(db_.get(), sqlite3_errcode(db_.get()), what);
    s = StepDone(db_.get(), &use, what);
  }
  if (!s.ok()) return s;
  // The count covers rows matched by the statement itself and not those removed by the cascade, so
  // 0 means that the identifier is unknown. Finishing a task that has already finished still
  // matches one row and succeeds.
  if (sqlite3_changes(db_.get()) == 0) return torq::Status::NotFound("no task " + task_id);
  return transaction.Commit();
}

torq::Status TaskWriter::Impl::Finish(const std::string& task_id) {
  return ChangeTask(finish_task_.get(), task_id, "cannot finish a task");
}

torq::Status TaskWriter::Impl::Remove(const std::string& task_id) {
  return ChangeTask(delete_task_.get(), task_id, "cannot remove a task");
}

torq::Status TaskWriter::Open(const std::string& user_name, std::unique_ptr<TaskWriter>* writer) {
  StoreUser user;
  torq::Status s = LookupStoreUser(user_name, &user);
  if (!s.ok()) return s;
  // Comes before CreateStoreFile, so a refused caller leaves nothing on disk. Effective user 1000
  // asking for the store of user 1001 stops here, while root goes on for either.
  if (geteuid() != 0 && geteuid() != user.uid) {
    return torq::Status::PermissionDenied("only root may write the task store of another user");
  }
  std::string path;
  s = CreateStoreFile(user, &path);
  if (!s.ok()) return s;
  std::unique_ptr<Impl> impl;
  s = Impl::Open(path, &impl);
  if (!s.ok()) return s;
  // The last step, so after any failure the caller's pointer, even one to an open writer, is as it
  // was.
  writer->reset(new TaskWriter(std::move(impl)));
  return torq::Status::OK();
}

TaskWriter::TaskWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and Impl is defined in
// this source file.
TaskWriter::~TaskWriter() = default;

torq::Status TaskWriter::CreateTask(const std::string& prefix, std::string* task_id) {
  return impl_->Create(prefix, nullptr, task_id);
}

torq::Status TaskWriter::CreateTask(const std::string& prefix, const Json::Value& data, std::string* task_id) {
  return impl_->Create(prefix, &data, task_id);
}

torq::Status TaskWriter::SetProperty(const std::string& task_id, const std::string& name,
                                     const Json::Value& value) {
  return impl_->SetProperty(task_id, name, value);
}

torq::Status TaskWriter::SetProgress(const std::string& task_id, double progress) {
  // SetProperty would refuse such a number too; testing it here gives a message about progress. No
  // range is enforced, so 1.5 is stored as it is.
  if (!std::isfinite(progress)) return torq::Status::InvalidArgument("progress is not a finite number");
  return impl_->SetProperty(task_id, "progress", Json::Value(progress));
}

torq::Status TaskWriter::Finish(const std::string& task_id) { return impl_->Finish(task_id); }

torq::Status TaskWriter::Remove(const std::string& task_id) { return impl_->Remove(task_id); }

}  // namespace KEL
