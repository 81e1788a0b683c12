/*
 * Makes hex tokens from kernel randomness and compares texts without stopping at the first
 * difference.
 */
#include "common/random_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torq {

Status RandomHex(size_t bytes, std::string* hex) {
  std::vector<unsigned char> raw(bytes);
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `done` until the buffer is full.
  while (done < bytes) {
    const ssize_t n = getrandom(raw.data() + done, bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::IOError(std::string("no random bytes from the kernel: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  hex->reserve(2 * bytes);
  for (unsigned char byte : raw) {
    hex->push_back(kDigits[byte >> 4]);
    hex->push_back(kDigits[byte & 0xf]);
  }
  return Status::OK();
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  volatile unsigned char difference = 0;
  // Differences pile up with OR, and volatile keeps the compiler from ending the loop early.
  for (size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace torq
