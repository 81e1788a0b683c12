/*
 * Makes a uniquely named directory and, on destruction, first gives the owner back full access
 * throughout the tree and then deletes it, ignoring errors.
 */
#include "testsupport/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace torq {
namespace test {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  const std::string pattern = parent + "/torq-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with a terminating
  // null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A directory without the owner's write bit would keep its entries.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ignored), end;
       it != end; it.increment(ignored)) {
    // The bits are added while the iterator stands on a directory, before the increment descends
    // into it. Symbolic links are passed over because permissions() would follow them and change a
    // target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

bool OnDifferentFileSystems(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

}  // namespace test
}  // namespace torq
