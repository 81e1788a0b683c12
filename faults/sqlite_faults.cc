/*
 * Makes one chosen SQLite call fail by standing between SQLite and the real unix VFS and
 * allocator. Once InstallSqliteFaults has put the wrappers in place, ArmSqliteFault picks a kind
 * of call and a number, and the wrappers that can fail ask Fails, which counts in globals shared
 * by files, VFS and allocator. The chosen call returns its error code or null without reaching the
 * real function; other calls are forwarded. Installation has to come before a connection is
 * opened, and the count and the injected flag have to be read before the next arming, which clears
 * them.
 */
#include "faults/sqlite_faults.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace torq {
namespace faults {
namespace {

constexpr char kVfsName[] = "torq-faults";

std::atomic<SqliteFault> g_kind{SqliteFault::kNone};
std::atomic<uint64_t> g_counted{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<bool> g_injected{false};
std::function<void(const void*, int)> g_after_log_write;

// Counts a call of `kind`; true when it is the one to fail.
bool Fails(SqliteFault kind) {
  // Calls of other kinds leave the count alone, so under kIoError the allocations between two
  // reads do not shift the numbers.
  if (g_kind.load() != kind) return false;
  // Comparing the result of the increment gives each call its own number across threads. With
  // fail_at 3, calls 1 and 2 pass, call 3 fails and call 4 passes again; with 0 none matches, as
  // numbering starts at 1.
  const uint64_t call = ++g_counted;
  if (call != g_fail_at.load()) return false;
  g_injected = true;
  return true;
}

bool IoFails() { return Fails(SqliteFault::kIoError); }
// Writes and truncations fail with IOERR or FULL, whichever is armed.
int WriteFault(int io_code) {
  // One kind is armed at a time, so a write is counted at most once, by one of these two checks.
  if (Fails(SqliteFault::kFull)) return SQLITE_FULL;
  return IoFails() ? io_code : SQLITE_OK;
}

// A file of the wrapping VFS: ours first, the real one's right after it.
struct FaultFile {
  // Has to stay first: SQLite passes a pointer to this member, which the wrappers cast back to
  // FaultFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool log;  // a write-ahead log
};

sqlite3_file* RealOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// Not counted: returning early here would skip the real close and leave its descriptor open.
int Close(sqlite3_file* file) { return RealOf(file)->pMethods->xClose(RealOf(file)); }

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (IoFails()) return SQLITE_IOERR_READ;
  return RealOf(file)->pMethods->xRead(RealOf(file), buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  const int fault = WriteFault(SQLITE_IOERR_WRITE);
  if (fault != SQLITE_OK) return fault;
  const int rc = RealOf(file)->pMethods->xWrite(RealOf(file), buffer, amount, offset);
  // A write stopped by an injected fault has returned above, so the hook sees just bytes the real
  // file accepted.
  if (rc == SQLITE_OK && reinterpret_cast<FaultFile*>(file)->log && g_after_log_write) g_after_log_write(buffer, amount);
  return rc;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  const int fault = WriteFault(SQLITE_IOERR_TRUNCATE);
  if (fault != SQLITE_OK) return fault;
  return RealOf(file)->pMethods->xTruncate(RealOf(file), size);
}

int Sync(sqlite3_file* file, int flags) {
  if (IoFails()) return SQLITE_IOERR_FSYNC;
  return RealOf(file)->pMethods->xSync(RealOf(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (IoFails()) return SQLITE_IOERR_FSTAT;
  return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
}

int Lock(sqlite3_file* file, int level) {
  if (IoFails()) return SQLITE_IOERR_LOCK;
  return RealOf(file)->pMethods->xLock(RealOf(file), level);
}

// An unlock that fails would leave SQLite's idea of its locks wrong for
// good; SQLite's own fault tests leave it alone too.
int Unlock(sqlite3_file* file, int level) { return RealOf(file)->pMethods->xUnlock(RealOf(file), level); }

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  if (IoFails()) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  return RealOf(file)->pMethods->xCheckReservedLock(RealOf(file), reserved);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  return RealOf(file)->pMethods->xFileControl(RealOf(file), op, arg);
}

int SectorSize(sqlite3_file* file) { return RealOf(file)->pMethods->xSectorSize(RealOf(file)); }

int DeviceCharacteristics(sqlite3_file* file) {
  return RealOf(file)->pMethods->xDeviceCharacteristics(RealOf(file));
}

int ShmMap(sqlite3_file* file, int page, int page_size, int extend, void volatile** address) {
  if (IoFails()) return SQLITE_IOERR_SHMMAP;
  return RealOf(file)->pMethods->xShmMap(RealOf(file), page, page_size, extend, address);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  // Releasing a lock cannot fail in SQLite's model, as for Unlock.
  if ((flags & SQLITE_SHM_LOCK) != 0 && IoFails()) return SQLITE_IOERR_SHMLOCK;
  return RealOf(file)->pMethods->xShmLock(RealOf(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) { RealOf(file)->pMethods->xShmBarrier(RealOf(file)); }

int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return RealOf(file)->pMethods->xShmUnmap(RealOf(file), delete_flag);
}

// Pages SQLite gets through a memory map come from here and not from Read, and so are not counted.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  return RealOf(file)->pMethods->xFetch(RealOf(file), offset, amount, pointer);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return RealOf(file)->pMethods->xUnfetch(RealOf(file), offset, pointer);
}

// The 3 is the interface version: version 2 added the shm methods, version 3 Fetch and Unfetch.
// The entries are positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods kFaultMethods = {
    3,     Close,       Read,     Write,      Truncate,  Sync,     FileSize,   Lock,
    Unlock, CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
    ShmUnmap, Fetch, Unfetch,
};

sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_vfs g_fault_vfs;

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  FaultFile* ours = reinterpret_cast<FaultFile*>(file);
  // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
  // real file is known to be open.
  ours->base.pMethods = nullptr;
  if (IoFails()) return SQLITE_CANTOPEN;
  // With 8-byte pointers FaultFile takes 24 bytes, so the real file starts at byte 24 of the
  // block; szOsFile, set in InstallSqliteFaults, reserves the room.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_real_vfs->xOpen(g_real_vfs, name, ours->real, flags, out_flags);
  // A real file that was not opened has nothing to close.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &kFaultMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (IoFails()) return SQLITE_IOERR_DELETE;
  return g_real_vfs->xDelete(g_real_vfs, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
  if (IoFails()) return SQLITE_IOERR_ACCESS;
  return g_real_vfs->xAccess(g_real_vfs, name, flags, result);
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real_vfs->xFullPathname(g_real_vfs, name, size, out);
}

// The rest of the VFS is the real one's, reached through these.
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real_vfs->xDlOpen(g_real_vfs, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_real_vfs->xDlError(g_real_vfs, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real_vfs->xDlSym(g_real_vfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { g_real_vfs->xDlClose(g_real_vfs, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_real_vfs->xRandomness(g_real_vfs, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_real_vfs->xSleep(g_real_vfs, microseconds); }
int CurrentTime(sqlite3_vfs*, double* now) { return g_real_vfs->xCurrentTime(g_real_vfs, now); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return g_real_vfs->xGetLastError(g_real_vfs, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) { return g_real_vfs->xCurrentTimeInt64(g_real_vfs, now); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_real_vfs->xSetSystemCall(g_real_vfs, name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
  return g_real_vfs->xGetSystemCall(g_real_vfs, name);
}
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return g_real_vfs->xNextSystemCall(g_real_vfs, name); }

sqlite3_mem_methods g_real_mem;

void* Malloc(int size) { return Fails(SqliteFault::kNoMemory) ? nullptr : g_real_mem.xMalloc(size); }
void Free(void* pointer) { g_real_mem.xFree(pointer); }
// Shares one count with Malloc: after two Malloc calls, a Realloc is call 3. A null result leaves
// the old block valid and still the caller's.
void* Realloc(void* pointer, int size) {
  return Fails(SqliteFault::kNoMemory) ? nullptr : g_real_mem.xRealloc(pointer, size);
}
int Size(void* pointer) { return g_real_mem.xSize(pointer); }
int Roundup(int size) { return g_real_mem.xRoundup(size); }
int MemInit(void* data) { return g_real_mem.xInit(data); }
void MemShutdown(void* data) { g_real_mem.xShutdown(data); }

}  // namespace

void InstallSqliteFaults() {
  static bool installed = false;
  // A second pass would read our own hooks back into g_real_mem, and Malloc would then call itself
  // without end.
  if (installed) return;
  installed = true;
  // sqlite3_config refuses to change the allocator while the library is initialized.
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_real_mem);
  static sqlite3_mem_methods hooks = {Malloc, Free, Realloc, Size, Roundup, MemInit, MemShutdown, nullptr};
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &hooks) != SQLITE_OK) std::abort();
  sqlite3_initialize();
  g_real_vfs = sqlite3_vfs_find("unix");
  // The wrappers forward to xCurrentTimeInt64, which came with VFS version 2, and to the system
  // call methods of version 3.
  if (g_real_vfs == nullptr || g_real_vfs->iVersion < 3) std::abort();
  g_fault_vfs = *g_real_vfs;
  g_fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real_vfs->szOsFile;
  g_fault_vfs.zName = kVfsName;
  g_fault_vfs.pNext = nullptr;
  g_fault_vfs.xOpen = Open;
  g_fault_vfs.xDelete = Delete;
  g_fault_vfs.xAccess = Access;
  g_fault_vfs.xFullPathname = FullPathname;
  g_fault_vfs.xDlOpen = DlOpen;
  g_fault_vfs.xDlError = DlError;
  g_fault_vfs.xDlSym = DlSym;
  g_fault_vfs.xDlClose = DlClose;
  g_fault_vfs.xRandomness = Randomness;
  g_fault_vfs.xSleep = Sleep;
  g_fault_vfs.xCurrentTime = CurrentTime;
  g_fault_vfs.xGetLastError = GetLastError;
  g_fault_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  g_fault_vfs.xSetSystemCall = SetSystemCall;
  g_fault_vfs.xGetSystemCall = GetSystemCall;
  g_fault_vfs.xNextSystemCall = NextSystemCall;
  // The 1 makes it the default, so code that opens a database without naming a VFS goes through
  // the wrappers.
  if (sqlite3_vfs_register(&g_fault_vfs, 1) != SQLITE_OK) std::abort();
}

void ArmSqliteFault(SqliteFault kind, uint64_t fail_at) {
  // Counting stops while the rest is reset, and the kind is set last, so that the first counted
  // call meets a zero count and the new fail_at.
  g_kind = SqliteFault::kNone;
  g_counted = 0;
  g_injected = false;
  g_fail_at = fail_at;
  g_kind = kind;
}

// Goes on rising after the injected failure, so it is the total since arming and not the number of
// the failed call.
uint64_t SqliteCallsCounted() { return g_counted.load(); }

bool SqliteFaultInjected() { return g_injected.load(); }

const char* SqliteFaultName(SqliteFault kind) {
  switch (kind) {
    case SqliteFault::kIoError:
      return "I/O error";
    case SqliteFault::kFull:
      return "disk full";
    case SqliteFault::kNoMemory:
      return "out of memory";
    case SqliteFault::kNone:
      break;
  }
  return "none";
}

void SetAfterLogWrite(std::function<void(const void* data, int amount)> hook) { g_after_log_write = std::move(hook); }

}  // namespace faults
}  // namespace torq
