/*
 * Mounting and unmounting run the system's tools as child processes, and mount's standard error is
 * kept to explain a failure.
 */
#include "testsupport/tmpfs_mount.h"

#include "testsupport/subprocess.h"

namespace torq {
namespace test {

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir) {
  const RunResult mount = RunProgram({"/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", dir});
  mounted_ = mount.exit_code == 0;
  error_ = mount.err;
}

TmpfsMount::~TmpfsMount() {
  // A plain umount fails while something still uses the mount; the lazy one detaches it at once.
  if (mounted_ && RunProgram({"/bin/umount", dir_}).exit_code != 0) RunProgram({"/bin/umount", "--lazy", dir_});
}

}  // namespace test
}  // namespace torq
