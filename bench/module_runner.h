// The built module, loaded into the bench as the host loads it, and one
// request at a time handed to its table's check and entry functions.
#ifndef TORQ_BENCH_MODULE_RUNNER_H_
#define TORQ_BENCH_MODULE_RUNNER_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "common/status.h"
#include "host/module_loader.h"

namespace torq_bench {

extern const char kBackgroundApi[];

struct ListAnswer {
  uint64_t total = 0;    // "total"
  uint64_t records = 0;  // the size of "tasks"
};

class ModuleRunner {
 public:
  torq::Status Load(const std::string& module_path);
  // Runs the request for `user`; an error unless the module answers with
  // success. `answer` (may be null) gets a list answer's counts.
  torq::Status Call(const std::string& method, const std::string& user, const Json::Value& params,
                    ListAnswer* answer) const;

 private:
  torq::host::ModuleRegistry registry_;
};

}  // namespace torq_bench

#endif  // TORQ_BENCH_MODULE_RUNNER_H_
