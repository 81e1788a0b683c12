// `serve` under clients that hold it on purpose, as a hostile local user
// would: slow heads, floods of header lines, a crowd of kept-alive
// connections. Each figure also sends well-behaved probes and tells how
// many were answered within their limit.
#ifndef TORQ_BENCH_HOSTILE_CLIENTS_H_
#define TORQ_BENCH_HOSTILE_CLIENTS_H_

#include <chrono>
#include <string>

#include "bench/serve_load.h"
#include "common/status.h"

namespace torq_bench {

struct Probes {
  int asked = 0;
  int answered = 0;      // with success, within the limit
  double slowest_ms = 0;
};

// `connections` that each send a partial head and then a byte every
// `interval`, for `hold`; `probes` requests of `form` meanwhile, each with
// `limit`. `still_open` counts the slow connections that the server kept.
torq::Status SlowConnections(const ServeProcess& server, const std::string& form, int connections,
                             std::chrono::seconds interval, std::chrono::seconds hold, int probes,
                             std::chrono::milliseconds limit, Probes* outcome, int* still_open);

// `connections` each sending up to `lines` header lines; the server's
// resident memory at its highest while they send and once they are gone.
torq::Status HeaderFlood(const ServeProcess& server, const std::string& form, int connections, long lines,
                         long* peak_kib, long* after_kib, Probes* outcome);

// `clients` connections that each send one request of `form` at once and
// keep their connection; how many were answered, and the longest wait.
torq::Status KeepAliveCrowd(const ServeProcess& server, const std::string& form, int clients, int* answered,
                            double* slowest_ms);

}  // namespace torq_bench

#endif  // TORQ_BENCH_HOSTILE_CLIENTS_H_
