/*
 * Loops over read and write until all bytes have moved, retrying calls that a signal interrupted.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace torq {

namespace {

Status ErrnoStatus(const char* what) {
  // Building the message may change errno, so it is saved first and put back for the caller.
  const int err = errno;
  Status failed = Status::IOError(std::string(what) + ": " + std::strerror(err));
  errno = err;
  return failed;
}

}  // namespace

Status WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; EIO gives the message a cause and ends the loop.
    if (n == 0) errno = EIO;
    if (n <= 0) return ErrnoStatus("cannot write");
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

Status ReadAll(int fd, std::string* bytes) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("cannot read");
    if (n == 0) return Status::OK();
    bytes->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace torq
