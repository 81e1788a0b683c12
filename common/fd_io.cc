#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace torq {

Status WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) {
      const int err = errno;
      Status failed = Status::IOError(std::string("cannot write: ") + std::strerror(err));
      errno = err;
      return failed;
    }
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

}  // namespace torq
