// `torq-webapi serve` under load: clients that keep a server busy for a
// while.
#ifndef TORQ_BENCH_SERVE_LOAD_H_
#define TORQ_BENCH_SERVE_LOAD_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/status.h"
#include "testsupport/serve_process.h"

namespace torq_bench {

using ServeProcess = torq::test::ServeProcess;

// Requests per second that `clients` threads get answered with success,
// each posting `form` to /webapi over its own kept-alive connection, one
// request after the other, for `duration`.
torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate);

}  // namespace torq_bench

#endif  // TORQ_BENCH_SERVE_LOAD_H_
