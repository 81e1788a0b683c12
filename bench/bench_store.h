// Task stores for the bench: written once per shape with plain SQL in the
// store's documented format, then copied into place before every timed run,
// since "list" and "clear_finished" remove tasks.
#ifndef TORQ_BENCH_BENCH_STORE_H_
#define TORQ_BENCH_BENCH_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace torq_bench {

struct StoreShape {
  size_t tasks = 0;
  double finished_share = 0.25;
  int live_pid = 1;  // the worker pid of every running task: a process that stays alive
};

struct StoreStats {
  size_t tasks = 0;
  uint64_t json_bytes = 0;  // every property's JSON text, "data" and "progress"
  size_t min_record_bytes = 0;
  size_t max_record_bytes = 0;
};

// Writes a new store database at `path` in one transaction. A tenth of the
// identifiers are share-move tasks, a tenth have other prefixes; the rest
// are the web file manager's. Records are 300 to 600 bytes.
torq::Status WriteStore(const std::string& path, const StoreShape& shape, StoreStats* stats);

// Makes <root>/<user>/tasks.db a fresh copy of `template_path`, with the
// modes and owner a reader insists on. Any WAL of the store before goes.
torq::Status PlaceStore(const std::string& template_path, const std::string& root, const std::string& user);

// <root>/<user>/tasks.db
std::string StorePath(const std::string& root, const std::string& user);

// The number of tasks in a store file; exits the bench when unreadable.
uint64_t CountTasks(const std::string& db_path);

}  // namespace torq_bench

#endif  // TORQ_BENCH_BENCH_STORE_H_
