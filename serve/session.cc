#include "serve/session.h"

#include <algorithm>

#include "serve/token.h"

namespace TORQ {

SessionTable::SessionTable(size_t capacity, std::chrono::seconds idle_limit)
    : capacity_(std::max<size_t>(capacity, 1)), idle_limit_(idle_limit) {}

torq::Status SessionTable::Start(const std::string& user, std::string* id) {
  Session session{user, ""};
  std::string name;
  torq::Status s = NewToken(&name);
  if (s.ok()) s = NewToken(&session.csrf_token);
  if (!s.ok()) return s;
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  DropIdle(now);
  if (sessions_.size() >= capacity_) DropLeastRecentlyUsed();
  sessions_[name] = Entry{session, now};
  *id = name;
  return torq::Status::OK();
}

std::optional<Session> SessionTable::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  DropIdle(now);
  // The names are random and long: a lookup by name tells nothing that
  // guessing would not.
  const auto found = sessions_.find(id);
  if (id.empty() || found == sessions_.end()) return std::nullopt;
  found->second.last_used = now;
  return found->second.session;
}

void SessionTable::End(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(id);
}

void SessionTable::DropIdle(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.last_used > idle_limit_ ? sessions_.erase(it) : std::next(it);
  }
}

void SessionTable::DropLeastRecentlyUsed() {
  const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
    return a.second.last_used < b.second.last_used;
  });
  if (oldest != sessions_.end()) sessions_.erase(oldest);
}

}  // namespace TORQ
