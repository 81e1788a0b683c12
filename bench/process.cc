/*
 * Runs work in child processes and reports its cost to the bench. One path starts a program and
 * times it up to its exit; the other forks, lets the child measure its own memory peak and carries
 * the figure back through a pipe. Both end in the same wait, which turns an exit other than 0 into
 * an error.
 */
#include "bench/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"

namespace torq_bench {
namespace {

torq::Status WaitForExit(torq::ChildProcess* child, const std::string& name) {
  int status = 0;
  if (!child->Wait(&status).ok()) return torq::Status::IOError("cannot wait for " + name);
  // A child ended by a signal fails the first test, so WEXITSTATUS is read just for a normal exit.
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
  torq::SpawnOptions options;
  options.Open(STDOUT_FILENO, "/dev/null", O_WRONLY).Open(STDERR_FILENO, "/dev/null", O_WRONLY);
  // The clock starts before the spawn, so the cost of creating the process is part of the time.
  const auto start = std::chrono::steady_clock::now();
  torq::ChildProcess child;
  torq::Status s = torq::Spawn(argv, options, &child);
  if (!s.ok()) return s;
  s = WaitForExit(&child, argv[0]);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

torq::Status PeakMemoryOf(const std::function<torq::Status()>& work, uint64_t* peak_bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return torq::Status::IOError("no pipe for the memory child");
  torq::UniqueFd read_end(fds[0]);
  torq::UniqueFd write_end(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return torq::Status::IOError("cannot fork the memory child");
  if (pid == 0) {
    read_end.Reset();
    // The peak is reset before `before` is read; otherwise an earlier, higher peak inherited from
    // the parent's memory would hide the rise.
    ResetPeak();
    const uint64_t before = PeakResident();
    const bool ok = work().ok();
    const uint64_t rise = PeakResident() - before;
    const std::string_view figure(reinterpret_cast<const char*>(&rise), sizeof rise);
    const bool sent = torq::WriteAll(write_end.get(), figure).ok();
    // _exit skips the exit handlers and the flush of stdio buffers that the child shares as copies
    // with its parent. An unreadable peak (0) also counts as failure.
    _exit(ok && sent && before > 0 ? 0 : 1);
  }
  torq::ChildProcess child(pid);
  // The parent gives up its own write end, or ReadAll would wait for an end of file that cannot
  // come.
  write_end.Reset();
  std::string figure;
  torq::ReadAll(read_end.get(), &figure);
  const bool got = figure.size() == sizeof(uint64_t);
  uint64_t rise = 0;
  if (got) std::memcpy(&rise, figure.data(), sizeof rise);
  torq::Status s = WaitForExit(&child, "the memory child");
  if (!s.ok()) return s;
  if (!got) return torq::Status::IOError("the memory child sent no figure");
  *peak_bytes = rise;
  return torq::Status::OK();
}

}  // namespace torq_bench
