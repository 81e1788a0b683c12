// Waiting work of many people for a fixed number of places, handed out so
// that no one holds every place while another waits: the next free place
// goes to the waiting person who holds the fewest (the longest unserved
// first among equals), and the last free place is kept from whoever holds
// the most, for someone who holds fewer or comes next. Not thread-safe:
// its owner's lock guards it.
#ifndef TORQ_SERVE_FAIR_QUEUE_H_
#define TORQ_SERVE_FAIR_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace torq {
namespace host {

template <typename Job>
class FairQueue {
 public:
  // At most `max_waiting` jobs wait in all, and at most
  // `max_waiting_per_key` of one key.
  FairQueue(int places, size_t max_waiting, size_t max_waiting_per_key)
      : places_(places), max_waiting_(max_waiting), max_waiting_per_key_(max_waiting_per_key) {}

  // False, and `job` not taken, when the queue or the key's share of it is full.
  bool Push(const std::string& key, Job&& job) {
    Person& person = people_[key];
    if (waiting_ >= max_waiting_ || person.jobs.size() >= max_waiting_per_key_) {
      Forget(key);
      return false;
    }
    person.jobs.push_back(std::move(job));
    ++waiting_;
    return true;
  }

  // The job that takes a free place now, with its key; nothing when no
  // place is free or no waiting job may take one. The place is held until
  // Done(key).
  std::optional<std::pair<std::string, Job>> Pop() {
    const int free_places = places_ - running_;
    if (free_places <= 0) return std::nullopt;
    int most_held = 0;
    for (const auto& entry : people_) most_held = std::max(most_held, entry.second.running);
    auto chosen = people_.end();
    for (auto it = people_.begin(); it != people_.end(); ++it) {
      const Person& person = it->second;
      const bool may_take_last = person.running == 0 || person.running < most_held;
      if (person.jobs.empty() || (free_places < 2 && !may_take_last)) continue;
      if (chosen == people_.end() || person.running < chosen->second.running ||
          (person.running == chosen->second.running && person.last_served < chosen->second.last_served)) {
        chosen = it;
      }
    }
    if (chosen == people_.end()) return std::nullopt;
    Person& person = chosen->second;
    std::pair<std::string, Job> taken(chosen->first, std::move(person.jobs.front()));
    person.jobs.pop_front();
    --waiting_;
    ++person.running;
    ++running_;
    person.last_served = ++serial_;
    return taken;
  }

  // The job of `key` that Pop gave has ended: its place is free.
  void Done(const std::string& key) {
    auto found = people_.find(key);
    if (found == people_.end() || found->second.running == 0) return;
    --found->second.running;
    --running_;
    Forget(key);
  }

  // Every waiting job, taken out, oldest of each key first; for a stop.
  std::deque<Job> TakeAll() {
    std::deque<Job> all;
    for (auto& [key, person] : people_) {
      for (Job& job : person.jobs) all.push_back(std::move(job));
      person.jobs.clear();
    }
    waiting_ = 0;
    return all;
  }

  size_t waiting() const { return waiting_; }

 private:
  struct Person {
    std::deque<Job> jobs;
    int running = 0;
    uint64_t last_served = 0;
  };

  // A key with nothing waiting or running keeps no memory.
  void Forget(const std::string& key) {
    auto found = people_.find(key);
    if (found != people_.end() && found->second.jobs.empty() && found->second.running == 0) people_.erase(found);
  }

  const int places_;
  const size_t max_waiting_;
  const size_t max_waiting_per_key_;
  std::map<std::string, Person> people_;
  size_t waiting_ = 0;
  int running_ = 0;
  uint64_t serial_ = 0;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_FAIR_QUEUE_H_
