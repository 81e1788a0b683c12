#include "testsupport/sleeping_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace torq {
namespace test {

SleepingChild::SleepingChild(const std::optional<Identity>& identity) {
  int ready[2];
  if (pipe(ready) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (identity.has_value() && !BecomeUser(identity->uid, identity->gid)) _exit(126);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(125);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got;
  while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (pid < 0) return;
  pid_ = pid;
  if (got != 1) {  // it could not become the user
    Stop();
    pid_ = 0;
  }
}

SleepingChild::~SleepingChild() { Stop(); }

int SleepingChild::WaitForEnd(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SleepingChild::Stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace test
}  // namespace torq
