// The server's login sessions, in memory only: a restart logs everyone out.
#ifndef TORQ_LOGIN_SESSION_TABLE_H_
#define TORQ_LOGIN_SESSION_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/status.h"
#include "login/clock.h"

namespace torq {
namespace login {

struct SessionOptions {
  std::chrono::seconds idle_timeout{15 * 60};  // since the session was last used
  std::chrono::seconds lifetime{12 * 3600};    // since it was made, however busy
  size_t max_sessions = 4096;
  // A user's oldest session ends when she makes one more.
  size_t max_sessions_per_user = 16;
};

// What the client gets once, at login: the cookie's value and the token the
// client sends back in X-CSRF-Token. Both are 256 random bits, as 64 hex
// digits.
struct SessionCredentials {
  std::string cookie;
  std::string csrf_token;
};

struct SessionInfo {
  std::string user;
  uint32_t uid = 0;  // of the account the user name named at login
  std::string csrf_token;
};

// Thread-safe. Only a request that the person made herself restarts the
// session's idle timer: an open page refreshing itself does not.
class SessionTable {
 public:
  SessionTable(const Clock& clock, const SessionOptions& options);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session for `user`, whose account has `uid`. Busy when the table
  // is full of live sessions.
  Status Create(const std::string& user, uint32_t uid, SessionCredentials* credentials);
  // The live session that `cookie` names.
  std::optional<SessionInfo> Find(std::string_view cookie);
  // The live session that `cookie` names, when `csrf_token` is that
  // session's: what a request with a cookie needs to be served. `activity`:
  // the person asked for it, which restarts the idle timer.
  std::optional<SessionInfo> Authorize(std::string_view cookie, std::string_view csrf_token, bool activity);
  // Ends the session at once; false when `cookie` names none.
  bool End(std::string_view cookie);
  size_t size() const;

 private:
  struct Session {
    std::string cookie;
    std::string user;
    uint32_t uid;
    std::string csrf_token;
    Clock::TimePoint created;
    Clock::TimePoint last_used;
  };
  using Map = std::unordered_map<std::string, Session>;

  // The session that `cookie` names, live or not; end() when none.
  Map::iterator Locate(std::string_view cookie);
  // The live session of `cookie`; an expired one is removed on the way.
  // Needs mutex_.
  Session* Live(std::string_view cookie);
  bool Expired(const Session& session, Clock::TimePoint now) const;
  void RemoveExpired(Clock::TimePoint now);
  // Ends the user's oldest sessions until she has room for one more.
  void MakeRoomFor(const std::string& user);

  const Clock& clock_;
  const SessionOptions options_;
  mutable std::mutex mutex_;
  // Keyed by the cookie's first half; the whole cookie is then compared in
  // constant time, so that lookup times tell nothing about the second half.
  Map sessions_;
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_SESSION_TABLE_H_
