/*
 * Reads PEM files into strings after checking each one on its open descriptor, so the file that
 * was examined is the file that is read. The key goes first, and a refused key leaves the
 * certificate unopened.
 */
#include "serve/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace torq {
namespace host {

namespace {

constexpr off_t kMaxPemBytes = 1 << 20;

torq::Status ReadPem(const std::string& path, bool secret, std::string* text) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular file
  // could refuse it.
  torq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return torq::Status::IOError("cannot open " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxPemBytes) {
    return torq::Status::InvalidArgument(path + " is not a PEM file");
  }
  if (secret && (st.st_mode & 077) != 0) {
    return torq::Status::PermissionDenied("the key " + path + " is open to group or others: chmod 600 it");
  }
  std::string read(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < read.size()) {
    const ssize_t n = ::read(fd.get(), &read[done], read.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here mean the file shrank after fstat: failing keeps the NUL padding out of
    // *text.
    if (n <= 0) return torq::Status::IOError("cannot read " + path);
    done += static_cast<size_t>(n);
  }
  *text = std::move(read);
  return torq::Status::OK();
}

}  // namespace

torq::Status ReadTlsFiles(const std::string& cert_path, const std::string& key_path, std::string* cert_pem,
                          std::string* key_pem) {
  torq::Status s = ReadPem(key_path, true, key_pem);
  if (s.ok()) s = ReadPem(cert_path, false, cert_pem);
  return s;
}

}  // namespace host
}  // namespace torq
