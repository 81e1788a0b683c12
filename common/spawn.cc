/*
 * Collects what a child process should get and starts it with posix_spawn. The SpawnOptions
 * methods record into one file-action list and one attribute object, both owned by the options,
 * and return the object for chaining. A recording error is kept until Spawn, which reports it
 * instead of starting anything. On success the pid goes to a ChildProcess, along with whether the
 * child leads its own group.
 */
#include "common/spawn.h"

#include <signal.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace torq {

namespace {

// posix_spawn never writes through these; they stay valid while `strings` does.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  // posix_spawn finds the end of argv and of the environment by this null pointer.
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SpawnOptions::SpawnOptions() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
}

SpawnOptions::~SpawnOptions() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

SpawnOptions& SpawnOptions::Dup(int fd, int target) {
  // Record keeps the first nonzero code, so a later step that succeeds cannot hide it.
  Record(posix_spawn_file_actions_adddup2(&actions_, fd, target));
  return *this;
}

SpawnOptions& SpawnOptions::Open(int target, const std::string& path, int flags, mode_t mode) {
  Record(posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), flags, mode));
  return *this;
}

SpawnOptions& SpawnOptions::CloseFrom(int lowest) {
  Record(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  return *this;
}

SpawnOptions& SpawnOptions::Environment(std::vector<std::string> env) {
  env_ = std::move(env);
  return *this;
}

SpawnOptions& SpawnOptions::OwnProcessGroup() {
  // Group 0 means the child's own pid becomes its group id.
  Record(posix_spawnattr_setpgroup(&attr_, 0));
  flags_ |= POSIX_SPAWN_SETPGROUP;
  own_group_ = true;
  // setflags replaces the whole set, so each method passes all the flags gathered so far in
  // flags_.
  Record(posix_spawnattr_setflags(&attr_, flags_));
  return *this;
}

SpawnOptions& SpawnOptions::NewSession() {
  flags_ |= POSIX_SPAWN_SETSID;
  // A session leader also leads a new process group, so the child counts as having its own.
  own_group_ = true;
  Record(posix_spawnattr_setflags(&attr_, flags_));
  return *this;
}

SpawnOptions& SpawnOptions::DefaultSignals() {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals both survive exec, so each has to be reset.
  Record(posix_spawnattr_setsigmask(&attr_, &none));
  Record(posix_spawnattr_setsigdefault(&attr_, &all));
  flags_ |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  Record(posix_spawnattr_setflags(&attr_, flags_));
  return *this;
}

Status Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, ChildProcess* child) {
  if (argv.empty()) return Status::InvalidArgument("no program to start");
  if (options.error_ != 0) {
    return Status::IOError("cannot prepare " + argv[0] + ": " + std::strerror(options.error_));
  }
  const std::vector<char*> args = Pointers(argv);
  // An environment set to an empty list still counts as set and gives the program no variables;
  // only an unset one falls back to `environ`.
  const std::vector<char*> env = options.env_.has_value() ? Pointers(*options.env_) : std::vector<char*>();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &options.actions_, &options.attr_, args.data(),
                             options.env_.has_value() ? env.data() : environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Status::IOError("cannot start " + argv[0] + ": " + std::strerror(rc));
  *child = ChildProcess(pid, options.own_group_);
  return Status::OK();
}

}  // namespace torq
