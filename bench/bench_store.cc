/*
 * Builds synthetic SQLite task databases for the bench and puts copies of them where a user's
 * store lives. WriteStore creates the schema, then fills both tables inside one transaction.
 * InsertTasks takes identifiers, flags and JSON records from a RecordMaker and adds up their sizes
 * as it goes. PlaceStore later replaces a user's store with a byte copy of such a file, and
 * CountTasks reads back how many tasks are in one. Errors travel as a Status, except in
 * CountTasks, which ends the process.
 */
#include "bench/bench_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "common/unique_fd.h"
#include "taskstore/sqlite_handle.h"

namespace torq_bench {
namespace {

constexpr char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE task (id TEXT PRIMARY KEY NOT NULL, created INTEGER NOT NULL,"
    " finished INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE task_property (task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (task_id, name)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

constexpr size_t kMinRecordBytes = 300;
constexpr size_t kMaxRecordBytes = 600;
constexpr int64_t kFirstCreated = 1700000000;
// Ninety days in seconds, 7776000. This fits the unsigned parameter of Pick.
constexpr int64_t kCreatedSpan = 90 * 24 * 3600;

using Db = KEL::SqliteDb;
using Stmt = KEL::Statement;

torq::Status SqlError(sqlite3* db, const std::string& what) {
  return torq::Status::IOError(what + ": " + sqlite3_errmsg(db));
}

torq::Status ErrnoError(const std::string& what) { return torq::Status::IOError(what + ": " + std::strerror(errno)); }

using Fd = torq::UniqueFd;

const char* const kFolders[] = {"/share/Public/Photos/2023/Holiday", "/share/Documents/Projects/Quarterly Reports",
                                "/share/Multimedia/Music/Live Recordings", "/share/homes/alice/Downloads/archive",
                                "/share/Backup/laptop-2024/Users/alice/Desktop"};
const char* const kFiles[] = {"IMG_4821.JPG", "budget-final-v3.xlsx", "concert_2019-07-14.flac",
                              "installer-x86_64.iso", "notes from the meeting.txt", "DSC00017.ARW"};

class RecordMaker {
 public:
  // The seed is fixed, so within one build the same shape gives the same sequence of draws.
  // Adding, removing or reordering a draw changes all the records after it.
  explicit RecordMaker(int live_pid) : live_pid_(live_pid), rng_(20240611) {}

  std::string Id() {
    // Of the ten values, 0 gives a share-move task, 1 one of the other prefixes, and 2 to 9 the
    // file manager's.
    const unsigned kind = Pick(10);
    const char* prefix = kind == 0 ? "sharemove" : kind == 1 ? OtherPrefix() : "Brackenmoor_";
    char text[96];
    // The prefix is followed by 32 hex digits: 8 for a time, 8 for a small number, 16 for a full
    // random word. A time of 1700000000 is written as 6553f100. The longest result has 44
    // characters, well within the buffer.
    std::snprintf(text, sizeof(text), "%s%08" PRIx32 "%08" PRIx32 "%016" PRIx64, prefix,
                  static_cast<uint32_t>(kFirstCreated + Pick(kCreatedSpan)), Pick(4000000),
                  static_cast<uint64_t>(rng_()));
    return text;
  }

  // Drawn independently of the time inside the identifier, so the two do not agree for a given
  // task.
  int64_t Created() { return kFirstCreated + Pick(kCreatedSpan); }
  bool Finished(double share) { return std::uniform_real_distribution<double>(0, 1)(rng_) < share; }

  // The data record's text and the task's progress.
  std::string Data(bool finished, double* progress) {
    Json::Value data = Record(finished, progress);
    std::string text = Write(data);
    // Drops sources from the end until the text fits, but keeps at least one. A source takes at
    // most 75 bytes with its quotes and comma, so trimming cannot bring the text below the
    // minimum.
    while (text.size() > kMaxRecordBytes && data["params"]["source"].size() > 1) {
      Json::Value dropped;
      data["params"]["source"].removeIndex(data["params"]["source"].size() - 1, &dropped);
      text = Write(data);
    }
    // Pads with further sources. Starting below 300 bytes, one more path ends at 374 at most, so
    // padding cannot pass the maximum.
    while (text.size() < kMinRecordBytes) {
      data["params"]["source"].append(FilePath());
      text = Write(data);
    }
    return text;
  }

 private:
  // The range is 0 to below - 1. `below` must not be zero, as it is the divisor.
  unsigned Pick(unsigned below) { return static_cast<unsigned>(rng_() % below); }
  const char* OtherPrefix() {
    static const char* const kOthers[] = {"Backup_", "qsync_", "Rtrr_"};
    return kOthers[Pick(3)];
  }
  std::string Folder() { return kFolders[Pick(sizeof kFolders / sizeof kFolders[0])]; }
  std::string FilePath() { return Folder() + "/" + kFiles[Pick(sizeof kFiles / sizeof kFiles[0])]; }

  Json::Value Record(bool finished, double* progress) {
    // CopyMove is listed twice so that it gets half of the draws, and the other two a quarter
    // each.
    static const char* const kApis[] = {"TORQ.Brackenmoor.CopyMove", "TORQ.Brackenmoor.CopyMove",
                                        "TORQ.Brackenmoor.Delete", "TORQ.Brackenmoor.Compress"};
    const std::string api = kApis[Pick(4)];
    // Delete tasks measure progress in items, the others in bytes. This choice decides the method,
    // the size of the total and which of the two processed fields is written.
    const bool counts_items = api == "TORQ.Brackenmoor.Delete";
    Json::Value data(Json::objectValue);
    data["api"] = api;
    data["method"] = counts_items ? "delete" : "start";
    data["version"] = 1 + static_cast<int>(Pick(3));
    Json::Value& params = data["params"];
    for (unsigned i = 0, n = 1 + Pick(3); i < n; ++i) params["source"].append(FilePath());
    params["dest"] = Folder();
    params["mode"] = Pick(2) == 0 ? "copy" : "move";
    params["overwrite"] = Pick(2) == 0;
    // Byte totals reach about 4.1 billion, and the next line multiplies them by up to 99, so the
    // arithmetic has to be 64-bit.
    const Json::UInt64 total = counts_items ? 1 + Pick(5000) : 1000000ull + Pick(4000000) * 1024ull;
    // A running task is at 0 to 99 percent and so stays below its total. With a total of 2000 and
    // a draw of 37, done is 740 and the progress 37.0.
    const Json::UInt64 done = finished ? total : total * Pick(100) / 100;
    data[counts_items ? "processed_num" : "processed_size"] = done;
    data["total"] = total;
    data["path"] = Folder();
    data["processing_path"] = FilePath();
    // About one finished task in twenty carries an error. The draw is made for finished tasks
    // alone, since && stops at a running one.
    if (finished && Pick(20) == 0) {
      Json::Value error(Json::objectValue);
      error["code"] = 1004;
      error["path"] = FilePath();
      data["errors"].append(error);
    }
    data["pid"] = finished ? static_cast<int>(100000 + Pick(3000000)) : live_pid_;
    *progress = total == 0 ? 0.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    return data;
  }

  std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes JsonCpp write the value on one line without padding, so the byte
    // counts measure content.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  int live_pid_;
  std::mt19937_64 rng_;
};

struct Inserts {
  Stmt task;
  Stmt property;
};

torq::Status Step(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  const int rc = sqlite3_step(stmt);
  // Resetting makes the statement ready for the next bindings, since SQLite refuses to bind to one
  // that is still being stepped. The reset of a failed step keeps its error, so SqlError can still
  // read the message.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? torq::Status::OK() : SqlError(db, what);
}

torq::Status InsertProperty(sqlite3* db, sqlite3_stmt* stmt, const std::string& id, const char* name,
                            const std::string& text) {
  // SQLite copies the id and the text (SQLITE_TRANSIENT), while the name is kept as a pointer
  // (SQLITE_STATIC) and so must outlive the statement's use. The callers pass string literals.
  sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return Step(db, stmt, "inserting a property");
}

torq::Status InsertTasks(sqlite3* db, const StoreShape& shape, const Inserts& inserts, StoreStats* stats) {
  RecordMaker maker(shape.live_pid);
  // Starts at the largest value so that the first record replaces it.
  stats->min_record_bytes = SIZE_MAX;
  for (size_t i = 0; i < shape.tasks; ++i) {
    const std::string id = maker.Id();
    const bool finished = maker.Finished(shape.finished_share);
    sqlite3_bind_text(inserts.task.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(inserts.task.get(), 2, maker.Created());
    sqlite3_bind_int(inserts.task.get(), 3, finished ? 1 : 0);
    torq::Status s = Step(db, inserts.task.get(), "inserting a task");
    double progress = 0;
    const std::string data = maker.Data(finished, &progress);
    char progress_text[32];
    std::snprintf(progress_text, sizeof(progress_text), "%.1f", progress);
    if (s.ok()) s = InsertProperty(db, inserts.property.get(), id, "data", data);
    if (s.ok()) s = InsertProperty(db, inserts.property.get(), id, "progress", progress_text);
    // The first failure ends the run, leaving stats partly filled. Its task count is set only
    // after the last row.
    if (!s.ok()) return s;
    // Both properties count towards the JSON total, while the smallest and largest sizes below
    // look at the data record alone.
    stats->json_bytes += data.size() + std::strlen(progress_text);
    stats->min_record_bytes = std::min(stats->min_record_bytes, data.size());
    stats->max_record_bytes = std::max(stats->max_record_bytes, data.size());
  }
  stats->tasks = shape.tasks;
  return torq::Status::OK();
}

torq::Status Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? torq::Status::OK() : SqlError(db, sql);
}

torq::Status Prepare(sqlite3* db, const char* sql, Stmt* stmt) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // Ownership is taken before the result is looked at. After a failed prepare the pointer is null,
  // so stmt is then left empty.
  stmt->reset(raw);
  return rc == SQLITE_OK ? torq::Status::OK() : SqlError(db, sql);
}

torq::Status CopyFile(const std::string& from, const std::string& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError("cannot open " + from);
  // O_EXCL makes an existing target an error, so PlaceStore has to remove the old database first.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return ErrnoError("cannot create " + to);
  for (;;) {
    // With null offsets the kernel advances both file positions, so each pass continues where the
    // last one stopped. A pass copies up to 1 GiB, zero means the end of the source, and an
    // interrupted call is repeated.
    const ssize_t n = copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) return torq::Status::OK();
    if (n < 0 && errno != EINTR) return ErrnoError("cannot copy " + from);
  }
}

torq::Status RemoveIfThere(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("cannot remove " + path);
  return torq::Status::OK();
}

}  // namespace

std::string StorePath(const std::string& root, const std::string& user) { return root + "/" + user + "/tasks.db"; }

torq::Status WriteStore(const std::string& path, const StoreShape& shape, StoreStats* stats) {
  *stats = StoreStats();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Taken over before the check, because SQLite usually hands out a connection even when opening
  // fails, and that one must be closed as well.
  Db db(raw);
  if (rc != SQLITE_OK) return SqlError(raw, "cannot create " + path);
  // Declared after db and therefore destroyed before it, so the statements are gone when the
  // connection closes. Closing the last connection also moves the WAL into the main file, the only
  // file that PlaceStore copies.
  Inserts inserts;
  // Fails when the tables already exist, so the path must not hold a store yet.
  torq::Status s = Exec(db.get(), kSchema);
  // The synchronous setting cannot be changed inside a transaction, so it comes before BEGIN. If a
  // later step fails, COMMIT is skipped and closing the connection rolls the rows back.
  if (s.ok()) s = Exec(db.get(), "PRAGMA synchronous = OFF; BEGIN");
  if (s.ok()) s = Prepare(db.get(), "INSERT INTO task (id, created, finished) VALUES (?1, ?2, ?3)", &inserts.task);
  if (s.ok()) {
    s = Prepare(db.get(), "INSERT INTO task_property (task_id, name, value) VALUES (?1, ?2, ?3)",
                &inserts.property);
  }
  if (s.ok()) s = InsertTasks(db.get(), shape, inserts, stats);
  if (s.ok()) s = Exec(db.get(), "COMMIT");
  return s;
}

uint64_t CountTasks(const std::string& db_path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  Stmt count;
  // A count yields one row even for an empty table, so anything but SQLITE_ROW is an error and not
  // a count of zero.
  if (!Prepare(db.get(), "SELECT count(*) FROM task", &count).ok() || sqlite3_step(count.get()) != SQLITE_ROW) {
    std::fprintf(stderr, "torq-bench: cannot count the tasks of %s\n", db_path.c_str());
    std::exit(1);
  }
  return static_cast<uint64_t>(sqlite3_column_int64(count.get(), 0));
}

torq::Status PlaceStore(const std::string& template_path, const std::string& root, const std::string& user) {
  const std::string dir = root + "/" + user;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("cannot create " + dir);
  // mkdir's mode is reduced by the umask and does not touch a directory that already exists. chmod
  // sets the exact mode in both cases.
  if (chmod(dir.c_str(), 0700) != 0) return ErrnoError("cannot set the mode of " + dir);
  const std::string db = StorePath(root, user);
  // SQLite treats a -wal file beside a database as part of it, so one left from the previous store
  // must not meet the new copy.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    torq::Status s = RemoveIfThere(db + suffix);
    if (!s.ok()) return s;
  }
  return CopyFile(template_path, db);
}

}  // namespace torq_bench
