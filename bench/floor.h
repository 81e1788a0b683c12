// The floors that "list" and "clear_finished" are measured against: the
// least work that gives the same answer, done straight on the store file.
#ifndef TORQ_BENCH_FLOOR_H_
#define TORQ_BENCH_FLOOR_H_

#include <cstdint>
#include <string>

#include "common/status.h"

namespace torq_bench {

struct FloorPage {
  uint64_t total = 0;      // listable tasks
  uint64_t records = 0;    // records built for the page
};

// One scan of every task joined with its "data" property; each record of a
// file manager task parsed once, the listable ones sorted by creation time
// and cut to the page (limit 0: no end), the page's records built.
torq::Status FloorList(const std::string& db_path, uint64_t limit, FloorPage* page);

// One DELETE of the finished file manager tasks; their properties go with
// them.
torq::Status FloorClear(const std::string& db_path, uint64_t* deleted);

}  // namespace torq_bench

#endif  // TORQ_BENCH_FLOOR_H_
