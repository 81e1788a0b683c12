// Test support for the copy worker: scratch directories, a throwaway user
// and running a program as a child process.
#ifndef TORQ_COPY_TEST_SUPPORT_H_
#define TORQ_COPY_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace copy_test {

// A fresh directory `<parent>/torq-copy-test.XXXXXX`, removed with all it
// holds by the destructor. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The user "copyt<pid>" (no home, no group of its own), removed again by the
// destructor. Needs root.
class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  pid_t pid = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it; its output is collected
// through files in `scratch_dir`. With `as_user`, the child drops to that user
// before exec.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& scratch_dir, const TestUser* as_user = nullptr);

// Reproducible bytes that differ from file to file.
std::string PatternBytes(size_t size, unsigned seed);
bool WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace copy_test

#endif  // TORQ_COPY_TEST_SUPPORT_H_
