// Programs started from an argument vector with posix_spawn: never through a
// shell, never looked up in PATH, and given exactly the descriptors,
// environment and signal state named here.
#ifndef TORQ_COMMON_SPAWN_H_
#define TORQ_COMMON_SPAWN_H_

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/status.h"

namespace torq {

// What the started program gets. Each step applies in the order given; a
// step that cannot be recorded makes Spawn fail.
class SpawnOptions {
 public:
  SpawnOptions();
  ~SpawnOptions();
  SpawnOptions(const SpawnOptions&) = delete;
  SpawnOptions& operator=(const SpawnOptions&) = delete;

  // The program's descriptor `target` is a copy of our `fd`.
  SpawnOptions& Dup(int fd, int target);
  // The program's descriptor `target` is `path` opened with `flags`.
  SpawnOptions& Open(int target, const std::string& path, int flags, mode_t mode = 0600);
  // Every descriptor from `lowest` up is closed, whatever flags it carries.
  SpawnOptions& CloseFrom(int lowest);
  // The program's whole environment ("NAME=value"); this process's when
  // never set.
  SpawnOptions& Environment(std::vector<std::string> env);
  // The program leads a process group of its own, to be ended with it.
  SpawnOptions& OwnProcessGroup();
  // The program leads a session of its own (and so its process group): it
  // has no controlling terminal, and none of ours can be reached through it.
  SpawnOptions& NewSession();
  // The program starts with no signal blocked and every signal at its
  // default, whatever this process blocks or ignores.
  SpawnOptions& DefaultSignals();

 private:
  friend Status Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, ChildProcess* child);

  void Record(int rc) {
    if (error_ == 0) error_ = rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
  bool own_group_ = false;
  int error_ = 0;
  std::optional<std::vector<std::string>> env_;
};

// Starts the program at the path `argv[0]` with `argv` as its arguments.
// IOError when it could not be started, a missing program among them.
Status Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, ChildProcess* child);

}  // namespace torq

#endif  // TORQ_COMMON_SPAWN_H_
