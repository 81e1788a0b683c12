// The panel's sessions: the browser holds a random session name in a
// cookie, the server keeps whom it is for and its CSRF token. Neither is
// ever the API token, so a leaked cookie or CSRF token opens no API alone.
#ifndef TORQ_SERVE_SESSION_H_
#define TORQ_SERVE_SESSION_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace TORQ {

struct Session {
  std::string user;        // whom the session's requests run for
  std::string csrf_token;  // what every cookie-authorised POST must carry
};

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `capacity` sessions; the one used longest ago makes room. A
  // session unused for `idle_limit` is gone.
  SessionTable(size_t capacity, std::chrono::seconds idle_limit);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session for `user`; `id` is the cookie's value.
  torq::Status Start(const std::string& user, std::string* id);
  // The session that the cookie value names, if it is alive.
  std::optional<Session> Find(const std::string& id);
  void End(const std::string& id);

 private:
  struct Entry {
    std::string id;
    Session session;
    Clock::time_point last_used;
  };
  // Every entry is compared, each in constant time: how long a lookup
  // takes tells nothing of how close a guess came.
  Entry* Lookup(const std::string& id);
  void DropIdle(Clock::time_point now);
  void DropLeastRecentlyUsed();

  const size_t capacity_;
  const std::chrono::seconds idle_limit_;
  std::mutex mutex_;
  std::vector<Entry> sessions_;
};

}  // namespace TORQ

#endif  // TORQ_SERVE_SESSION_H_
