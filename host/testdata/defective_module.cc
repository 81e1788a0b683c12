// A test module with one defect in its tables, chosen by the build
// (TORQ_TEST_DEFECT), serving API TORQ_TEST_API if it were ever accepted.
#include <json/value.h>

#include <vector>

#include "host/api_request.h"
#include "host/module_abi.h"

namespace {

enum Defect { kNoTerminator, kNullApi, kNullEntry, kRepeatedRow, kNullTable, kNullCheckMethod, kNullCheckFn };

// The build has to define TORQ_TEST_DEFECT as one of the enumerators above and TORQ_TEST_API as a
// string literal.
constexpr Defect kDefect = TORQ_TEST_DEFECT;
const char kApi[] = TORQ_TEST_API;

void Entry(TORQ::APIRequest*, TORQ::APIResponse* response) { response->SetError(0, Json::Value()); }
int Allow(const TORQ::APIRequest*) { return 1; }

std::vector<TORQAPIMethodRow> MethodRows() {
  std::vector<TORQAPIMethodRow> rows = {{kApi, 1, "m", Entry}, {kApi, 2, "m", Entry}};
  switch (kDefect) {
    case kNoTerminator:  // 5000 sound rows, and nothing that ends them
      rows.clear();
      for (int version = 1; version <= 5000; ++version) rows.push_back({kApi, version, "m", Entry});
      return rows;
    // The defects go into the second row and leave the first sound, so a reader that checks only
    // the first row misses them.
    case kNullApi: rows[1].api = nullptr; break;
    case kNullEntry: rows[1].entry = nullptr; break;
    // Makes the second row equal to the first in API, version and method.
    case kRepeatedRow: rows[1].version = 1; break;
    default: break;
  }
  // A row with a null api ends the table. The case without a terminator has returned before this.
  rows.push_back({nullptr, 0, nullptr, nullptr});
  return rows;
}

// The check table is terminated for every defect; the two check defects each spoil one row.
std::vector<TORQAPICheckRow> CheckRows() {
  std::vector<TORQAPICheckRow> rows = {{kApi, 1, "m", Allow, 0, 0}, {kApi, 2, "m", Allow, 0, 0}};
  if (kDefect == kNullCheckMethod) rows[0].method = nullptr;
  if (kDefect == kNullCheckFn) rows[1].check = nullptr;
  rows.push_back({nullptr, 0, nullptr, nullptr, 0, 0});
  return rows;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() {
  // The vector is static because the caller keeps only a pointer to its rows, which must stay
  // valid after the return.
  static const std::vector<TORQAPIMethodRow> rows = MethodRows();
  return kDefect == kNullTable ? nullptr : rows.data();
}
__attribute__((visibility("default"))) const TORQAPICheckRow* GetAPICheckTable() {
  static const std::vector<TORQAPICheckRow> rows = CheckRows();
  return rows.data();
}
}
