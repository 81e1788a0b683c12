/*
 * Keeps login sessions in a map and hands out random cookies that name them. The first half of a
 * cookie is the map's key; the whole cookie is then compared in constant time before the session
 * counts as found. Find and Authorize go through Live, which drops a session that has expired,
 * while Create clears out expired ones before it measures the limits. The public methods take
 * mutex_ and the private helpers rely on it being held, so a helper must not lock it again.
 */
#include "login/session_table.h"

#include <utility>

#include "common/random_token.h"

namespace torq {
namespace login {

namespace {

constexpr size_t kRandomBytes = 32;
// Two hex digits for each byte: 32 random bytes make a cookie of 64 digits, 32 of them the
// selector.
constexpr size_t kCookieLength = 2 * kRandomBytes;

std::string_view Selector(std::string_view cookie) { return cookie.substr(0, kCookieLength / 2); }

}  // namespace

SessionTable::SessionTable(const Clock& clock, const SessionOptions& options) : clock_(clock), options_(options) {}

// Both limits are exclusive: a session idle for exactly idle_timeout has already ended. Use moves
// last_used but not created, so no activity carries a session past its lifetime.
bool SessionTable::Expired(const Session& session, Clock::TimePoint now) const {
  return now - session.last_used >= options_.idle_timeout || now - session.created >= options_.lifetime;
}

void SessionTable::RemoveExpired(Clock::TimePoint now) {
  // erase returns the iterator that follows, so the loop header must not step on by itself.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
  }
}

void SessionTable::MakeRoomFor(const std::string& user) {
  for (;;) {
    size_t count = 0;
    Map::iterator oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.user != user) continue;
      ++count;
      if (oldest == sessions_.end() || it->second.created < oldest->second.created) oldest = it;
    }
    // With a limit of 16 and 16 sessions, one pass removes the oldest and the next counts 15 and
    // returns. The second condition matters for a limit of 0, where the count is never below it:
    // once the user has no session left, there is nothing to erase.
    if (count < options_.max_sessions_per_user || oldest == sessions_.end()) return;
    sessions_.erase(oldest);
  }
}

Status SessionTable::Create(const std::string& user, uint32_t uid, SessionCredentials* credentials) {
  // Filled in locally and moved to the caller at the end, so a failed call leaves `credentials` as
  // it was. The random digits are drawn before the lock is taken, so other requests need not wait
  // for them.
  SessionCredentials made;
  Status status = RandomHex(kRandomBytes, &made.cookie);
  if (status.ok()) status = RandomHex(kRandomBytes, &made.csrf_token);
  if (!status.ok()) return status;

  const Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The order counts. Expired sessions go first, so that they cost nobody a place; then the user's
  // own oldest gives way, so that she can still log in when the table is full but she is at her
  // own limit.
  RemoveExpired(now);
  MakeRoomFor(user);
  if (sessions_.size() >= options_.max_sessions) return Status::Busy("too many sessions");
  // 128 random bits: a selector already in use is as good as impossible, but
  // it must never hand over someone else's session.
  if (sessions_.count(std::string(Selector(made.cookie))) != 0) return Status::Busy("session id in use");
  sessions_.emplace(std::string(Selector(made.cookie)), Session{made.cookie, user, uid, made.csrf_token, now, now});
  *credentials = std::move(made);
  return Status::OK();
}

SessionTable::Map::iterator SessionTable::Locate(std::string_view cookie) {
  // Checked ahead of the lookup, so that Selector gets a full-length cookie and a bare first half
  // matches nothing.
  if (cookie.size() != kCookieLength) return sessions_.end();
  auto found = sessions_.find(std::string(Selector(cookie)));
  if (found == sessions_.end() || !ConstantTimeEquals(found->second.cookie, cookie)) return sessions_.end();
  return found;
}

// The pointer leads into the map, so it holds only until the session is erased or mutex_ is
// released. Callers copy what they need into a SessionInfo.
SessionTable::Session* SessionTable::Live(std::string_view cookie) {
  auto found = Locate(cookie);
  if (found == sessions_.end()) return nullptr;
  const Clock::TimePoint now = clock_.Now();
  if (Expired(found->second, now)) {
    sessions_.erase(found);
    return nullptr;
  }
  return &found->second;
}

std::optional<SessionInfo> SessionTable::Find(std::string_view cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Session* session = Live(cookie);
  if (session == nullptr) return std::nullopt;
  return SessionInfo{session->user, session->uid, session->csrf_token};
}

std::optional<SessionInfo> SessionTable::Authorize(std::string_view cookie, std::string_view csrf_token,
                                                   bool activity) {
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = Live(cookie);
  // A wrong token returns before last_used is touched, so such requests cannot keep a session
  // alive.
  if (session == nullptr || !ConstantTimeEquals(session->csrf_token, csrf_token)) return std::nullopt;
  if (activity) session->last_used = clock_.Now();
  return SessionInfo{session->user, session->uid, session->csrf_token};
}

bool SessionTable::End(std::string_view cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses Locate and not Live: a session that has expired but is still in the table is removed too,
  // and the answer is true.
  auto found = Locate(cookie);
  if (found == sessions_.end()) return false;
  sessions_.erase(found);
  return true;
}

// Counts expired sessions as well, as long as no call has removed them.
size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace login
}  // namespace torq
