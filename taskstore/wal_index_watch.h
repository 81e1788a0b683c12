// Tells, without a system call, whether any connection has committed to a
// WAL store since a given moment: it reads the header of the connection's
// own mapping of the wal-index ("-shm"), which SQLite rewrites at every
// commit (the wal-index format of sqlite.org/walformat.html).
#ifndef TORQ_TASKSTORE_WAL_INDEX_WATCH_H_
#define TORQ_TASKSTORE_WAL_INDEX_WATCH_H_

#include <sqlite3.h>

#include <array>
#include <memory>

#include "common/status.h"

namespace KEL {

class WalIndexWatch {
 public:
  // The first copy of the wal-index header.
  using Header = std::array<unsigned char, 48>;

  // Watches the wal-index that `db` has mapped by its first read. The
  // watch must go before the connection closes.
  static torq::Status Open(sqlite3* db, std::unique_ptr<WalIndexWatch>* watch);

  // The header as it is now. A copy torn by a writer differs from every
  // whole one, so it is only ever taken for a change.
  Header Current() const;

 private:
  explicit WalIndexWatch(const volatile void* map) : map_(map) {}

  const volatile void* map_;  // SQLite's mapping, shared with the writers
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_WAL_INDEX_WATCH_H_
