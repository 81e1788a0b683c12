// Many users at once on `torq-webapi serve --login`: real accounts logged
// in through PAM, each an open panel that holds the event stream and asks
// for what the panel asks ("list" with limit 0, "history", "workers") at
// each change it is told; some of them watch a task that a producer
// rewrites twice a second.
#ifndef TORQ_BENCH_USERS_LOAD_H_
#define TORQ_BENCH_USERS_LOAD_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/status.h"

namespace torq_bench {

struct UsersSetup {
  std::string webapi;
  std::string module_dir;
  std::string task_root;
  std::string pam_service;     // the name of a service file in /etc/pam.d
  std::string password;        // of every account
  std::string producer;        // torq-bench-producer
  std::string store_template;  // a store of the tasks each user has
  std::vector<std::string> wrapper;  // runs the server, e.g. taskset
};

struct UsersFigure {
  int users = 0;
  int watching = 0;
  long commits = 0;        // producers' commits within the window
  long delivered = 0;      // of those, seen by their panel (or a later one, which shows the same task)
  // From a commit to the panel's request that got it or a later one, for
  // the oldest commit each request brings.
  double p50_ms = 0, p99_ms = 0;
  double longest_commit_ms = 0;  // a producer's commit, which that time includes
  long requests = 0;       // panel requests within the window
  double cpu_cores = 0;    // the server and its processes, in cores
  int workers = 0;         // worker processes alive at the end
  long rss_kib = 0;        // the server and its processes at the end
};

// The accounts (with `setup.password`) must exist; their stores are placed
// afresh. The first `watching` of them watch a producer's task.
torq::Status RunUsers(const UsersSetup& setup, const std::vector<std::string>& accounts, int watching,
                      std::chrono::milliseconds window, UsersFigure* figure);

}  // namespace torq_bench

#endif  // TORQ_BENCH_USERS_LOAD_H_
