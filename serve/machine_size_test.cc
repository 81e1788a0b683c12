#include "serve/machine_size.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/child_process.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {
namespace {

// A worker the root helper started runs below the process of its PAM
// session: what that process is charged must include its child's memory.
TEST(MachineSizeTest, AProcessIsChargedItsChildrensMemory) {
  constexpr size_t kHeld = 16u << 20;
  int ready[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  UniqueFd read_end(ready[0]), write_end(ready[1]);
  const pid_t session = fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    setpgid(0, 0);  // so that both end with the group
    // The session's process holds little; its child, the worker, holds much.
    const pid_t worker = fork();
    if (worker == 0) {
      char* held = static_cast<char*>(malloc(kHeld));
      if (held == nullptr) _exit(1);
      memset(held, 1, kHeld);
      if (write(write_end.get(), "w", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    pause();
    _exit(0);
  }
  setpgid(session, session);
  torq::ChildProcess owned(session, /*leads_group=*/true);
  write_end.Reset();
  char byte = 0;
  ASSERT_EQ(1, read(read_end.get(), &byte, 1));
  EXPECT_GE(PrivateResidentBytes(session), kHeld);
  EXPECT_EQ(0u, PrivateResidentBytes(-1));
}

}  // namespace
}  // namespace host
}  // namespace torq
