#include "bench/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace torq_bench {
namespace {

torq::Status WaitForExit(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return torq::Status::IOError("cannot wait for " + name);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return torq::Status::IOError(name + " failed (wait status " + std::to_string(status) + ")");
  }
  return torq::Status::OK();
}

// The "VmHWM:" line of /proc/self/status, in bytes; 0 when unreadable.
uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// Gives freed heap back and restarts the peak from what is resident now,
// so the peak read later is the work's own.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

torq::Status TimeProgram(const std::vector<std::string>& argv, double* seconds) {
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environ);
  if (rc != 0) return torq::Status::IOError("cannot start " + argv[0] + ": " + std::strerror(rc));
  torq::Status s = WaitForExit(pid, argv[0]);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

torq::Status PeakMemoryOf(const std::function<torq::Status()>& work, uint64_t* peak_bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return torq::Status::IOError("no pipe for the memory child");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return torq::Status::IOError("cannot fork the memory child");
  }
  if (pid == 0) {
    close(fds[0]);
    ResetPeak();
    const uint64_t before = PeakResident();
    const bool ok = work().ok();
    const uint64_t rise = PeakResident() - before;
    const bool sent = write(fds[1], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise);
    _exit(ok && sent && before > 0 ? 0 : 1);
  }
  close(fds[1]);
  uint64_t rise = 0;
  const bool got = read(fds[0], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise);
  close(fds[0]);
  torq::Status s = WaitForExit(pid, "the memory child");
  if (!s.ok()) return s;
  if (!got) return torq::Status::IOError("the memory child sent no figure");
  *peak_bytes = rise;
  return torq::Status::OK();
}

}  // namespace torq_bench
