/*
 * Drives a running server over HTTP from client threads and turns counts into rates per second.
 * The session headers that a login yields can be passed on to the request load in place of the
 * server's token. A failed request, login or logout makes the whole measure an error, so a rate
 * stands for successful work alone.
 */
#include "bench/serve_load.h"

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport/http_client.h"

namespace torq_bench {

namespace http = ::torq::test::http;

torq::Status RequestsPerSecond(const ServeProcess& server, const std::string& form, int clients,
                               std::chrono::milliseconds duration, double* rate, const http::Headers& session) {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      http::Client client("127.0.0.1", server.port());
      const http::Headers headers =
          session.empty() ? http::Headers{{"Authorization", "Bearer " + server.token()}} : session;
      // The deadline is looked at between requests, so the last one may overrun it. That is why
      // the rate divides by the time measured after the joins: 8200 answers in 2.05 s give 4000/s,
      // even if `duration` was 2 s.
      while (std::chrono::steady_clock::now() < deadline) {
        const http::Result result = client.Post("/webapi", headers, form, "application/x-www-form-urlencoded");
        // Status 200 alone does not count; the body must also start with the success member, which
        // is cheaper to test than parsing the reply.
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

torq::Status LogIn(const ServeProcess& server, const std::string& user, const std::string& password,
                   http::Headers* session) {
  http::Client client("127.0.0.1", server.port());
  const http::Result reply = client.Post("/login", {}, http::Params{{"username", user}, {"password", password}});
  if (!reply || reply->status != 200) return torq::Status::PermissionDenied("the bench's login was refused");
  // Keeps the part before the first ';', so "a=b; Path=/" is sent back as "a=b". Without a ';' the
  // whole value is kept.
  const std::string cookie = reply->get_header_value("Set-Cookie");
  const std::string marker = "\"csrf_token\":\"";
  const size_t token = reply->body.find(marker);
  if (token == std::string::npos) return torq::Status::Corruption("a login reply without its CSRF token");
  const size_t start = token + marker.size();
  *session = {{"Cookie", cookie.substr(0, cookie.find(';'))},
              {"X-CSRF-Token", reply->body.substr(start, reply->body.find('"', start) - start)}};
  return torq::Status::OK();
}

torq::Status LoginsPerSecond(const ServeProcess& server, const std::string& user, const std::string& password,
                             int logins, double* rate) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < logins; ++i) {
    http::Headers session;
    // Each round takes a new session, because the logout that follows ends it. The measured time
    // covers both requests: 10 rounds in 2.5 s are 4 per second.
    torq::Status s = LogIn(server, user, password, &session);
    if (!s.ok()) return s;
    http::Client client("127.0.0.1", server.port());
    const http::Result out = client.Post("/logout", session, "", "application/x-www-form-urlencoded");
    if (!out || out->status != 200) return torq::Status::IOError("the bench's logout failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *rate = logins / seconds;
  return torq::Status::OK();
}

}  // namespace torq_bench
