/*
 * Starts worker processes, each joined to this one by a single socket pair that carries requests
 * and replies. Launch makes the pair, spawns the child with one end at kChildReplyFd and gives the
 * other end and a handle to the caller. The channel has to be closed before the handle is
 * destroyed: unless the worker was killed, the handle then waits for it to end at the end of its
 * input.
 */
#include "serve/worker_launcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/spawn.h"
#include "serve/request_process.h"

namespace torq {
namespace host {

namespace {

// How long a sound worker has to end by itself once its input is closed.
constexpr std::chrono::seconds kRetireWait{1};

class ChildWorker : public WorkerHandle {
 public:
  explicit ChildWorker(torq::ChildProcess process) : process_(std::move(process)) {}
  // Let go as a request child that answered is: what a module started stays.
  ~ChildWorker() override {
    if (!killed_) ExitedCleanly(&process_, ChildClock::now() + kRetireWait, never_);
  }
  void Kill() override {
    killed_ = true;
    process_.Kill();
  }
  pid_t pid() const override { return process_.pid(); }

 private:
  // Const and false: the wait in the destructor gets a flag that nobody can raise.
  const std::atomic<bool> never_{false};
  bool killed_ = false;
  torq::ChildProcess process_;
};

class ChildLauncher : public WorkerLauncher {
 public:
  ChildLauncher(std::string executable, std::string module_dir)
      : executable_(std::move(executable)), module_dir_(std::move(module_dir)) {}

  torq::Status Launch(const std::string& user, torq::UniqueFd* channel,
                      std::unique_ptr<WorkerHandle>* handle) override {
    // Closed here when Launch returns: a copy left open in this process would keep the channel
    // from reporting the worker's end.
    torq::UniqueFd theirs;
    torq::Status s = MakeWorkerSocketPair(channel, &theirs);
    if (!s.ok()) return s;
    // Its requests come on the socket alone; what it prints goes where ours does.
    torq::SpawnOptions options;
    options.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .Dup(STDERR_FILENO, STDOUT_FILENO)
        .Dup(theirs.get(), kChildReplyFd)
        .CloseFrom(kChildReplyFd + 1)
        .OwnProcessGroup()
        .DefaultSignals();
    torq::ChildProcess process;
    s = torq::Spawn({executable_, "run-worker", "--module-dir", module_dir_, "--user", user}, options, &process);
    if (!s.ok()) return s;
    *handle = std::make_unique<ChildWorker>(std::move(process));
    return torq::Status::OK();
  }

 private:
  const std::string executable_;
  const std::string module_dir_;
};

}  // namespace

std::unique_ptr<WorkerLauncher> ChildWorkerLauncher(std::string executable, std::string module_dir) {
  return std::make_unique<ChildLauncher>(std::move(executable), std::move(module_dir));
}

torq::Status MakeWorkerSocketPair(torq::UniqueFd* ours, torq::UniqueFd* theirs) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return torq::Status::IOError(std::string("cannot make a worker's socket: ") + std::strerror(errno));
  }
  torq::UniqueFd first(ends[0]), second(ends[1]);
  // The copy gets the lowest free number from kChildReplyFd + 1 up, so filling the child's lower
  // descriptors cannot overwrite it. An end already at kChildReplyFd would be duplicated onto
  // itself, which with dup2 leaves close-on-exec set and loses the socket at exec.
  theirs->Reset(fcntl(second.get(), F_DUPFD_CLOEXEC, kChildReplyFd + 1));
  *ours = std::move(first);
  if (!theirs->valid()) return torq::Status::IOError(std::string("cannot place a worker's socket: ") + std::strerror(errno));
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
