/*
 * Keeps one bounded map of records for user names and another for peers, and works out from a
 * record's failure count and last attempt how long its key must wait. Admit judges the name,
 * charges it when it is free, and then reads the peer's wait without charging the peer; the caller
 * reports the outcome later through Succeeded or Failed. One mutex guards both maps: the public
 * methods take it, and the private helpers rely on their caller holding it.
 */
#include "login/throttle.h"

#include <algorithm>

namespace torq {
namespace login {

LoginThrottle::Record& LoginThrottle::RecordMap::Touch(std::string_view key) {
  auto found = entries_.find(std::string(key));
  if (found != entries_.end()) {
    // Splicing moves the list node itself, so the iterator kept in the entry stays valid.
    order_.splice(order_.end(), order_, found->second.position);
    return found->second.record;
  }
  if (entries_.size() >= max_keys_ && !order_.empty()) {
    // The map entry goes first, because its key is read from the list node that pop_front
    // destroys.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(key);
  Entry& entry = entries_[order_.back()];
  entry.position = std::prev(order_.end());
  return entry.record;
}

LoginThrottle::Record* LoginThrottle::RecordMap::Find(std::string_view key) {
  auto found = entries_.find(std::string(key));
  return found == entries_.end() ? nullptr : &found->second.record;
}

void LoginThrottle::RecordMap::Erase(std::string_view key) {
  auto found = entries_.find(std::string(key));
  if (found == entries_.end()) return;
  order_.erase(found->second.position);
  entries_.erase(found);
}

LoginThrottle::LoginThrottle(const Clock& clock, const ThrottleOptions& options)
    : clock_(clock), options_(options), users_(std::max<size_t>(1, options.max_keys)),
      peers_(std::max<size_t>(1, options.max_keys)) {}

bool LoginThrottle::Forgotten(const Record& record, Clock::TimePoint now) const {
  // Forgetting a record sooner than lock_time would end its lock early.
  const auto quiet = std::max<std::chrono::seconds>(options_.forget_after, options_.lock_time);
  return now - record.last_attempt >= quiet;
}

Clock::TimePoint LoginThrottle::HeldUntil(const Record* record, Clock::TimePoint now) const {
  if (record == nullptr || Forgotten(*record, now)) return now;
  if (record->failures >= options_.lock_failures) return record->last_attempt + options_.lock_time;
  if (record->failures < options_.free_failures) return now;
  // The shift stays small: below lock_failures.
  const int doublings = std::min(record->failures - options_.free_failures, 30);
  // With the default options, 3 failures hold the name for 1 s after its last attempt, 4 for 2 s
  // and 9 for 64 s.
  return record->last_attempt + options_.first_delay * (int64_t{1} << doublings);
}

void LoginThrottle::Charge(RecordMap* map, std::string_view key, Clock::TimePoint now) {
  Record& record = map->Touch(key);
  // Judged before last_attempt is overwritten, since the old time is what shows how long the key
  // was quiet.
  if (Forgotten(record, now)) record.failures = 0;
  ++record.failures;
  record.last_attempt = now;
}

std::chrono::milliseconds LoginThrottle::PeerWait(const Record* record, Clock::TimePoint now) const {
  if (record == nullptr || Forgotten(*record, now) || record->failures < options_.free_failures) {
    return std::chrono::milliseconds(0);
  }
  const int doublings = std::min(record->failures - options_.free_failures, 30);
  const auto delay = std::min<std::chrono::milliseconds>(options_.first_delay * (int64_t{1} << doublings),
                                                         options_.peer_max_delay);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(record->last_attempt + delay - now);
  return std::max(left, std::chrono::milliseconds(0));
}

bool LoginThrottle::Admit(std::string_view user, std::string_view peer, std::chrono::milliseconds* peer_wait,
                          std::chrono::steady_clock::duration* held) {
  const Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::TimePoint until = user.empty() ? now : HeldUntil(users_.Find(user), now);
  if (until > now) {
    if (held != nullptr) *held = until - now;
    return false;
  }
  // Check and charge share one hold of the mutex, so two attempts at once cannot both pass on the
  // same count.
  if (!user.empty()) Charge(&users_, user, now);
  *peer_wait = PeerWait(peers_.Find(peer), now);
  return true;
}

void LoginThrottle::Succeeded(std::string_view user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops the earlier failures too, not just the charge made by this attempt.
  users_.Erase(user);
}

void LoginThrottle::Failed(std::string_view peer) {
  const Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  Charge(&peers_, peer, now);
}

}  // namespace login
}  // namespace torq
