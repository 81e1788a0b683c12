/*
 * Runs a program from an exact argument vector and environment, and captures its two output
 * streams through pipes. RunProgram prepares the pipes and pointer arrays, forks, and hands the
 * child to ExecChild, while the parent lets Drain read both streams to their end and then waits
 * for the exit status. A failure before or at the fork returns the default result, with exit code
 * -1 and no output. A child that cannot take on its identity or streams exits with 126, and one
 * that cannot execute the program with 127.
 */
#include "tests/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace TORQ {
namespace e2e {

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes the held descriptor and takes ownership of `fd`. The default -1 only closes, so a later
  // destructor call finds nothing to do.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  // Close-on-exec removes the child's copies of the pipe ends at execve; the copies that dup2
  // makes on the standard streams lack the flag and survive.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return true;
}

// The pointers stay valid while `strings` lives unchanged.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Only async-signal-safe calls: the child of a fork may not allocate.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const std::optional<Identity>& identity,
                            int out_fd, int err_fd) {
  // The user goes last: once setuid has given up root, setgroups and setgid would be refused.
  if (identity.has_value() &&
      (setgroups(0, nullptr) != 0 || setgid(identity->gid) != 0 || setuid(identity->uid) != 0)) {
    _exit(126);
  }
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
  execve(argv[0], argv, envp);
  _exit(127);
}

void Drain(UniqueFd* out_fd, UniqueFd* err_fd, RunResult* result) {
  char buffer[4096];
  while (out_fd->get() >= 0 || err_fd->get() >= 0) {
    // poll skips negative descriptors and reports no events for them, so a stream that has ended
    // drops out while the other goes on.
    pollfd fds[2] = {{out_fd->get(), POLLIN, 0}, {err_fd->get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    UniqueFd* ends[2] = {out_fd, err_fd};
    std::string* sinks[2] = {&result->out, &result->err};
    // Both streams are served in one loop, or a program blocked on a full stderr pipe would hang
    // while only stdout was read.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
      // End of file or a real error closes this end, which is what finally ends the outer loop; an
      // interrupted read leaves it open for the next round.
      if (n == 0 || (n < 0 && errno != EINTR)) ends[i]->Reset();
    }
  }
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::optional<Identity>& identity) {
  RunResult result;
  UniqueFd out_read, out_write, err_read, err_write;
  if (argv.empty() || !MakePipe(&out_read, &out_write) || !MakePipe(&err_read, &err_write)) return result;
  const std::vector<char*> args = Pointers(argv);
  const std::vector<char*> envp = Pointers(env);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) ExecChild(args.data(), envp.data(), identity, out_write.get(), err_write.get());
  // The parent's write ends must go before Drain, since a pipe reports end of file only after its
  // last writer has closed.
  out_write.Reset();
  err_write.Reset();
  // Reading comes before waiting: a child stuck on a full pipe would never exit.
  Drain(&out_read, &err_read, &result);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A program ended by a signal fails WIFEXITED and keeps exit code -1.
  if (waited == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool dropped = false;
    for (const std::string& name : names) {
      // The "=" is part of the comparison, so the name "PATH" compares five characters and drops
      // "PATH=/bin" but keeps "PATHS=/bin".
      dropped = dropped || text.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!dropped) env.push_back(text);
  }
  return env;
}

}  // namespace e2e
}  // namespace TORQ
