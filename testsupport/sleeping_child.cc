/*
 * Forks a child that reports over a pipe once it runs as the wanted user and then only pauses, so
 * the constructor returns with a ready child or with none.
 */
#include "testsupport/sleeping_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace torq {
namespace test {

SleepingChild::SleepingChild(const std::optional<Identity>& identity) {
  int ready[2];
  if (pipe(ready) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // _exit skips the exit handlers and buffered output copied from the parent.
    if (identity.has_value() && !BecomeUser(identity->uid, identity->gid)) _exit(126);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(125);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got;
  // End of file instead of a byte means the child ended early; this shows only because our write
  // end is closed.
  while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (pid < 0) return;
  ChildProcess child(pid);
  if (got == 1) child_ = std::move(child);  // else it could not become the user: killed here
}

int SleepingChild::WaitForEnd(std::chrono::milliseconds timeout) {
  int status = 0;
  if (!child_.WaitUntil(std::chrono::steady_clock::now() + timeout, &status)) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace test
}  // namespace torq
