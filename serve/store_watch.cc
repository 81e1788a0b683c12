#include "serve/store_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "common/fd_io.h"
#include "common/log_line.h"
#include "common/printable.h"
#include "common/unique_fd.h"
#include "host/login_user.h"
#include "liveness/zorva_proc.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "taskstore/change_watch.h"
#include "wfm/wfm.h"

namespace torq {
namespace host {

namespace {

// How often a user without a store directory is looked at again.
constexpr int kLookAgainMs = 2000;
// The running tasks' workers are looked up again after a change, at most
// this often, and of this many tasks at most.
constexpr std::chrono::seconds kWorkersLookedUpEvery{1};
constexpr size_t kMaxWatchedTasks = 256;
// After files were seen written without a commit, the store is looked at
// again after each of these pauses, until a commit shows: the writer may
// have been held up between writing its commit and publishing it.
constexpr int kLookAgainAfterWriteMs[] = {5, 20, 80, 320, 1280, 5120};
constexpr size_t kLooksAfterWrite = sizeof(kLookAgainAfterWriteMs) / sizeof(kLookAgainAfterWriteMs[0]);

using Clock = std::chrono::steady_clock;

// The running tasks' workers, each by a descriptor of its process: it
// becomes readable when the process ends, which commits nothing when the
// worker is killed.
class WorkerEnds {
 public:
  // Watches these workers from now on, and no others. True when one of
  // them had ended already (between its last commit and this look), the
  // first time it is seen so.
  bool Watch(const std::vector<KEL::StoreChangeWatch::Worker>& workers) {
    std::map<int, Watched> watched;
    std::map<int, uint64_t> gone;
    bool ended = false;
    for (const auto& worker : workers) {
      auto found = pidfds_.find(worker.pid);
      if (found != pidfds_.end() && found->second.start_time == worker.start_time) {
        watched.emplace(worker.pid, std::move(found->second));
        continue;
      }
      // The descriptor holds the process that has the id now; the start
      // time read after it was taken tells that this is the worker.
      torq::UniqueFd process(pidfd_open(worker.pid, 0));
      uint64_t start_time = 0;
      if (process.valid() && ReadProcStartTime(worker.pid, &start_time) && start_time == worker.start_time) {
        watched.emplace(worker.pid, Watched{worker.start_time, std::move(process)});
        continue;
      }
      const auto known = gone_.find(worker.pid);
      ended |= known == gone_.end() || known->second != worker.start_time;
      gone.emplace(worker.pid, worker.start_time);
    }
    pidfds_ = std::move(watched);
    gone_ = std::move(gone);
    return ended;
  }

  void AddTo(std::vector<pollfd>* fds) const {
    for (const auto& entry : pidfds_) fds->push_back({entry.second.process.get(), POLLIN, 0});
  }

  // Whether one of those polled from `first` on ended; those that did go.
  bool Ended(const std::vector<pollfd>& fds, size_t first) {
    bool ended = false;
    for (size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (auto it = pidfds_.begin(); it != pidfds_.end(); ++it) {
        if (it->second.process.get() != fds[i].fd) continue;
        gone_.emplace(it->first, it->second.start_time);
        pidfds_.erase(it);
        ended = true;
        break;
      }
    }
    return ended;
  }

 private:
  struct Watched {
    uint64_t start_time;
    torq::UniqueFd process;
  };
  std::map<int, Watched> pidfds_;
  std::map<int, uint64_t> gone_;  // named, and seen gone: told once
};

// Becomes `user` for good: root switches, anyone else must be that user.
bool BecomeUser(const std::string& user) {
  std::string login_user;
  if (!SelectLoginUser(getuid() == 0, CallerName(), user, &login_user).ok()) return false;
  return getuid() != 0 || WfmLibUGIDSet(0, login_user.c_str()) == 0;
}

}  // namespace

int RunStoreWatch(const std::vector<std::string>& words) {
  if (words.size() != 2 || words[0] != "--user") {
    torq::LogLine(torq::LogPriority::kError, "torq-store-watch is started by serve: torq-store-watch --user NAME");
    return 2;
  }
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::unique_ptr<KEL::StoreChangeWatch> watch;
  if (!BecomeUser(words[1]) || !KEL::StoreChangeWatch::Open(words[1], &watch).ok()) {
    torq::LogLine(torq::LogPriority::kError,
                  "torq-store-watch: cannot watch the store of " + torq::PrintableText(words[1]));
    return 1;
  }
  // The workers are held before the first change is told: one that ends
  // after it is then seen to end, and one that ended before it is what
  // that change tells.
  WorkerEnds workers;
  workers.Watch(watch->RunningWorkers(kMaxWatchedTasks));
  Clock::time_point workers_looked_up = Clock::now();
  // Commits before the watch began are told too: a panel may have fetched
  // before them, and this is what it would otherwise miss.
  const std::string change = EncodeFrame("");
  if (!torq::WriteAll(kChildReplyFd, change).ok()) return 1;
  bool look_up_workers = false;
  size_t looks_after_write = kLooksAfterWrite;  // none due
  for (;;) {
    std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
    workers.AddTo(&fds);
    int wait_ms = watch->fd() < 0 ? kLookAgainMs : -1;
    if (look_up_workers) wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kWorkersLookedUpEvery).count());
    if (looks_after_write < kLooksAfterWrite && (wait_ms < 0 || kLookAgainAfterWriteMs[looks_after_write] < wait_ms)) {
      wait_ms = kLookAgainAfterWriteMs[looks_after_write];
    }
    const int rc = poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0 && errno != EINTR) return 1;
    // The server writes nothing more: its input readable is its end.
    if (fds[0].revents != 0) return 0;
    if (rc < 0) continue;
    const bool look_again = rc == 0 && looks_after_write < kLooksAfterWrite;
    bool changed = false;
    if (fds[1].revents != 0 || watch->fd() < 0 || look_again) {
      changed = watch->Changed();
      if (changed) {
        looks_after_write = kLooksAfterWrite;
      } else if (watch->WrittenWithoutCommit()) {
        looks_after_write = 0;
      } else if (look_again) {
        ++looks_after_write;
      }
    }
    changed |= workers.Ended(fds, 2);
    look_up_workers |= changed;
    if (look_up_workers && Clock::now() - workers_looked_up >= kWorkersLookedUpEvery) {
      changed |= workers.Watch(watch->RunningWorkers(kMaxWatchedTasks));
      workers_looked_up = Clock::now();
      look_up_workers = false;
    }
    if (!changed) continue;
    if (!torq::WriteAll(kChildReplyFd, change).ok()) return 1;
    // The rest of a burst folds into this one change: it is read after
    // the pause, and at most one more change is told for it.
    poll(fds.data(), 1, static_cast<int>(kStoreWatchCoalesce.count()));
  }
}

}  // namespace host
}  // namespace torq
