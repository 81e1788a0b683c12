// Holds back repeated failed logins: a user name is held back, and then
// locked, by its failures from anywhere; a peer (a person, or the many
// people behind one address) is only slowed, by its own failures, so that
// one of them never locks the others out.
#ifndef TORQ_LOGIN_THROTTLE_H_
#define TORQ_LOGIN_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "login/clock.h"

namespace torq {
namespace login {

struct ThrottleOptions {
  // Failures that cost nothing; each one beyond them holds the key back for
  // `first_delay`, doubled per failure, counted from the last attempt.
  int free_failures = 3;
  std::chrono::milliseconds first_delay{1000};
  // From this many failures on, the key is held back for `lock_time`.
  int lock_failures = 10;
  std::chrono::seconds lock_time{300};
  // A key without an attempt for this long starts afresh; at least lock_time.
  std::chrono::seconds forget_after{900};
  // Keys remembered per kind; the least recently tried goes first.
  size_t max_keys = 10000;
  // The longest a peer's attempt is made to wait, however many failures
  // it had.
  std::chrono::milliseconds peer_max_delay{4000};
};

// Thread-safe. An attempt is counted against its name when it is admitted,
// before the password is checked, so that guesses at one name sent at once
// are all counted; Succeeded takes that charge back. A peer is charged
// only when its attempt failed: many right logins at once from one address
// are none of them held back.
class LoginThrottle {
 public:
  LoginThrottle(const Clock& clock, const ThrottleOptions& options);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // False, and nothing counted, while the user name is held back; `*held`
  // (when given) is then how long it still is. An empty `user` keys no
  // name. `peer_wait` is how long the attempt is to wait before it is
  // checked, for the peer's past failures.
  bool Admit(std::string_view user, std::string_view peer, std::chrono::milliseconds* peer_wait,
             std::chrono::steady_clock::duration* held = nullptr);
  // The attempt admitted was right: the name starts afresh.
  void Succeeded(std::string_view user);
  // The attempt admitted was wrong: counted against the peer.
  void Failed(std::string_view peer);

 private:
  struct Record {
    int failures = 0;
    Clock::TimePoint last_attempt;
  };
  // Records in order of last use, the oldest first, bounded in number.
  class RecordMap {
   public:
    explicit RecordMap(size_t max_keys) : max_keys_(max_keys) {}
    // The record of `key`, made (and the oldest dropped) when missing.
    Record& Touch(std::string_view key);
    Record* Find(std::string_view key);
    void Erase(std::string_view key);

   private:
    struct Entry {
      Record record;
      std::list<std::string>::iterator position;
    };
    size_t max_keys_;
    std::list<std::string> order_;
    std::unordered_map<std::string, Entry> entries_;
  };

  // Until when the record holds its key back; `now` or earlier when free.
  Clock::TimePoint HeldUntil(const Record* record, Clock::TimePoint now) const;
  // How long a peer with `record` waits now.
  std::chrono::milliseconds PeerWait(const Record* record, Clock::TimePoint now) const;
  bool Forgotten(const Record& record, Clock::TimePoint now) const;
  void Charge(RecordMap* map, std::string_view key, Clock::TimePoint now);

  const Clock& clock_;
  const ThrottleOptions options_;
  std::mutex mutex_;
  RecordMap users_;
  RecordMap peers_;
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_THROTTLE_H_
