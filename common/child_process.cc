#include "common/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace torq {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Status ChildProcess::Wait(int* wait_status) {
  if (!running()) return Status::InvalidArgument("no child left to wait for");
  while (waitpid(pid_, wait_status, 0) < 0) {
    if (errno != EINTR) return Status::IOError(std::string("cannot wait for a child: ") + std::strerror(errno));
  }
  reaped_ = true;
  return Status::OK();
}

bool ChildProcess::WaitUntil(Clock::time_point deadline, int* wait_status) {
  auto pause = std::chrono::milliseconds(1);
  while (running()) {
    const pid_t done = waitpid(pid_, wait_status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    if ((done < 0 && errno != EINTR) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::Signal(int signal, bool group) const {
  if (!running()) return;
  if (group) kill(-pid_, signal);
  kill(pid_, signal);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  int status = 0;
  if (!WaitUntil(Clock::now() + grace, &status)) Kill();
}

void ChildProcess::Kill() {
  if (!running()) return;
  Signal(SIGKILL);
  int status = 0;
  Wait(&status);
}

int ExitCodeOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace torq
