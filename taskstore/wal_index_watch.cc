#include "taskstore/wal_index_watch.h"

#include <atomic>
#include <cstring>

namespace KEL {

// SQLite's own mapping is used rather than a second descriptor of the file:
// closing any descriptor of it would drop the locks SQLite holds there.
torq::Status WalIndexWatch::Open(sqlite3* db, std::unique_ptr<WalIndexWatch>* watch) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return torq::Status::NotFound("the store's file has no wal-index");
  }
  constexpr int kRegionSize = 32768;  // every wal-index region is this size
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) != SQLITE_OK || region == nullptr) {
    return torq::Status::NotFound("the store's wal-index is not mapped");
  }
  watch->reset(new WalIndexWatch(region));
  return torq::Status::OK();
}

WalIndexWatch::Header WalIndexWatch::Current() const {
  Header header;
  // Writers fill the header before their commit returns; what they wrote
  // before that must be seen here.
  std::atomic_thread_fence(std::memory_order_acquire);
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(map_);
  for (size_t i = 0; i < header.size(); ++i) header[i] = bytes[i];
  return header;
}

}  // namespace KEL
