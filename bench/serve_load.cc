#include "bench/serve_load.h"

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport/http_client.h"

namespace torq_bench {

namespace http = ::torq::test::http;

torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate) {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      http::Client client("127.0.0.1", server.port());
      const http::Headers headers = {{"Authorization", "Bearer " + server.token()}};
      while (std::chrono::steady_clock::now() < deadline) {
        const http::Result result = client.Post("/webapi", headers, form, "application/x-www-form-urlencoded");
        const bool ok = result && result->status == 200 && result->body.rfind("{\"success\":true", 0) == 0;
        ++(ok ? answered : failed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) return torq::Status::IOError(std::to_string(failed.load()) + " requests to serve failed");
  *rate = static_cast<double>(answered.load()) / seconds;
  return torq::Status::OK();
}

}  // namespace torq_bench
