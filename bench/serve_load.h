// `torq-webapi serve` under load: clients that keep a server busy for a
// while.
#ifndef TORQ_BENCH_SERVE_LOAD_H_
#define TORQ_BENCH_SERVE_LOAD_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/status.h"
#include "testsupport/http_client.h"
#include "testsupport/serve_process.h"

namespace torq_bench {

using ServeProcess = torq::test::ServeProcess;

// Requests per second that `clients` threads get answered with success,
// each posting `form` to /webapi over its own kept-alive connection, one
// request after the other, for `duration`. Each request carries `headers`,
// the server's token when none are given.
torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate,
                               const torq::test::http::Headers& headers = {});

// The session headers (cookie and CSRF token) of a login of `user`.
torq::Status LogIn(const ServeProcess& server, const std::string& user, const std::string& password,
                   torq::test::http::Headers* session);
// Logins of `user`, each ended by a logout, one after the other, per second.
torq::Status LoginsPerSecond(const ServeProcess& server, const std::string& user, const std::string& password,
                             int logins, double* rate);

}  // namespace torq_bench

#endif  // TORQ_BENCH_SERVE_LOAD_H_
