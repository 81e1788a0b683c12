// A tmpfs mounted over a directory for one test (needs root).
#ifndef TORQ_TESTSUPPORT_TMPFS_MOUNT_H_
#define TORQ_TESTSUPPORT_TMPFS_MOUNT_H_

#include <string>

namespace torq {
namespace test {

// Mounts a tmpfs with `options` ("size=256k", ...) over `dir`; the
// destructor unmounts it again.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_TMPFS_MOUNT_H_
