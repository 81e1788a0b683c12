/*
 * Keeps sessions in a vector under one mutex, which Start, Find and End take and the private
 * helpers expect to be held. Expiry has no timer: Start and Find first drop idle entries by a
 * steady clock. A successful Find renews its entry and returns a copy, so callers hold nothing
 * that points into the table.
 */
#include "serve/session.h"

#include <algorithm>

#include "common/random_token.h"
#include "serve/token.h"

namespace TORQ {

// A capacity of 0 counts as 1.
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
  // Idle entries go first, so a live session makes room only when the table is full without them.
  DropIdle(now);
  if (sessions_.size() >= capacity_) DropLeastRecentlyUsed();
  sessions_.push_back(Entry{name, session, now});
  *id = name;
  return torq::Status::OK();
}

std::optional<Session> SessionTable::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  DropIdle(now);
  // Looked up after DropIdle, since erasing moves entries and would leave this pointer stale.
  Entry* found = Lookup(id);
  if (found == nullptr) return std::nullopt;
  found->last_used = now;
  return found->session;
}

void SessionTable::End(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* found = Lookup(id);
  if (found != nullptr) sessions_.erase(sessions_.begin() + (found - sessions_.data()));
}

SessionTable::Entry* SessionTable::Lookup(const std::string& id) {
  Entry* found = nullptr;
  for (Entry& entry : sessions_) {
    if (torq::ConstantTimeEquals(entry.id, id)) found = &entry;
  }
  return found;
}

void SessionTable::DropIdle(Clock::time_point now) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [&](const Entry& entry) { return now - entry.last_used > idle_limit_; }),
                  sessions_.end());
}

void SessionTable::DropLeastRecentlyUsed() {
  const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const Entry& a, const Entry& b) {
    return a.last_used < b.last_used;
  });
  if (oldest != sessions_.end()) sessions_.erase(oldest);
}

}  // namespace TORQ
