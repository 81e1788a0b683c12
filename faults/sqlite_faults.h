// Fault injection into SQLite, as SQLite's own tests do it: a VFS that wraps
// the real unix VFS, registered as the default, and SQLite's allocator
// hooks. Each counts the calls of its kind; an armed fault fails the call
// with that number once. For tests only.
#ifndef TORQ_FAULTS_SQLITE_FAULTS_H_
#define TORQ_FAULTS_SQLITE_FAULTS_H_

#include <cstdint>
#include <functional>

namespace torq {
namespace faults {

enum class SqliteFault {
  kNone,
  kIoError,  // read, write, sync, truncate, lock, shm and open calls fail with their SQLITE_IOERR_*
  kFull,     // write and truncate calls fail with SQLITE_FULL
  kNoMemory, // allocations fail
};

// Registers the VFS as the default and hooks the allocator. SQLite is shut
// down and started again for it, so no connection may be open. Idempotent.
void InstallSqliteFaults();

// From now on the calls of `kind` are counted from 1, and call `fail_at`
// (0: none) fails.
void ArmSqliteFault(SqliteFault kind, uint64_t fail_at);
// Counted calls of the armed kind since it was armed.
uint64_t SqliteCallsCounted();
// Whether the armed fault has been injected.
bool SqliteFaultInjected();

const char* SqliteFaultName(SqliteFault kind);

// Called after each write to a write-ahead log that succeeded, in the
// writer's thread, with what was written; an empty function for none. Set
// it while no connection writes.
void SetAfterLogWrite(std::function<void(const void* data, int amount)> hook);

}  // namespace faults
}  // namespace torq

#endif  // TORQ_FAULTS_SQLITE_FAULTS_H_
