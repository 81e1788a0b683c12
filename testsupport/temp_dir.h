// A scratch directory for one test, removed with all it holds.
#ifndef TORQ_TESTSUPPORT_TEMP_DIR_H_
#define TORQ_TESTSUPPORT_TEMP_DIR_H_

#include <string>

namespace torq {
namespace test {

// A fresh directory `<parent>/torq-test.XXXXXX` (mode 0700), removed with
// everything below it by the destructor, also where a test took the write
// bit off a directory. path() is empty when it could not be made.
class TempDir {
 public:
  TempDir();  // below the system's temporary directory
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True when `a` and `b` both exist and lie on different file systems.
bool OnDifferentFileSystems(const std::string& a, const std::string& b);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_TEMP_DIR_H_
