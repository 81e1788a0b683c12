#include "serve/store_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "common/fd_io.h"
#include "host/login_user.h"
#include "serve/child_process.h"
#include "serve/frame.h"
#include "taskstore/change_watch.h"
#include "wfm/wfm.h"

namespace torq {
namespace host {

namespace {

// How often a user without a store directory is looked at again.
constexpr int kLookAgainMs = 2000;

// Becomes `user` for good: root switches, anyone else must be that user.
bool BecomeUser(const std::string& user) {
  std::string login_user;
  if (!SelectLoginUser(getuid() == 0, CallerName(), user, &login_user).ok()) return false;
  return getuid() != 0 || WfmLibUGIDSet(0, login_user.c_str()) == 0;
}

// False once the server closed its end (or wrote to it, which it never does).
bool ServerStays(int input) {
  char byte;
  return read(input, &byte, 1) < 0 && errno == EAGAIN;
}

}  // namespace

int RunStoreWatch(const std::vector<std::string>& words) {
  if (words.size() != 2 || words[0] != "--user") {
    std::cerr << "torq-store-watch is started by serve: torq-store-watch --user NAME\n";
    return 2;
  }
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::unique_ptr<KEL::StoreChangeWatch> watch;
  if (!BecomeUser(words[1]) || !KEL::StoreChangeWatch::Open(words[1], &watch).ok() ||
      !SetNonBlocking(STDIN_FILENO)) {
    std::cerr << "torq-store-watch: cannot watch the store of " << words[1] << '\n';
    return 1;
  }
  // Commits before the watch began are told too: a panel may have fetched
  // before them, and this is what it would otherwise miss.
  const std::string change = EncodeFrame("");
  if (!torq::WriteAll(kChildReplyFd, change).ok()) return 1;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
    const int rc = poll(fds, watch->fd() < 0 ? 1 : 2, watch->fd() < 0 ? kLookAgainMs : -1);
    if (rc < 0 && errno != EINTR) return 1;
    if (fds[0].revents != 0 && !ServerStays(STDIN_FILENO)) return 0;
    if (rc < 0 || (rc > 0 && fds[0].revents != 0 && fds[1].revents == 0)) continue;
    if (!watch->Changed()) continue;
    if (!torq::WriteAll(kChildReplyFd, change).ok()) return 1;
    // The rest of a burst folds into this one change: it is read after
    // the pause, and at most one more change is told for it.
    poll(fds, 1, static_cast<int>(kStoreWatchCoalesce.count()));
  }
}

}  // namespace host
}  // namespace torq
