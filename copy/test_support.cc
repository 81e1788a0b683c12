#include "copy/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace copy_test {

namespace {

// useradd and userdel exit 1 or 10 while another process holds the account
// files' locks, which parallel tests do.
constexpr int kPasswdBusy = 1;
constexpr int kGroupBusy = 10;
constexpr int kUserExists = 9;

int RunQuietly(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> raw;
    for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunRetryingLocks(const std::vector<std::string>& argv) {
  int code = -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    code = RunQuietly(argv);
    if (code != kPasswdBusy && code != kGroupBusy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return code;
}

void RedirectTo(const std::string& path, int target_fd) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) dup2(fd, target_fd);
}

}  // namespace

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/torq-copy-test.XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Directories the tests made read-only would keep their entries.
  for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ignored), end;
       it != end; it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

TestUser::TestUser() : name_("copyt" + std::to_string(getpid())) {
  const std::vector<std::string> add = {"/usr/sbin/useradd", "--no-create-home", "--no-user-group",
                                        "--shell", "/usr/sbin/nologin", name_};
  int code = RunRetryingLocks(add);
  if (code == kUserExists) {  // left over from a run that was killed
    RunRetryingLocks({"/usr/sbin/userdel", name_});
    code = RunRetryingLocks(add);
  }
  const struct passwd* entry = code == 0 ? getpwnam(name_.c_str()) : nullptr;
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ok_ = true;
}

TestUser::~TestUser() {
  if (ok_) RunRetryingLocks({"/usr/sbin/userdel", name_});
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& scratch_dir, const TestUser* as_user) {
  static int run_count = 0;
  const std::string stem = scratch_dir + "/run" + std::to_string(++run_count);
  RunResult result;
  const pid_t child = fork();
  if (child == 0) {
    RedirectTo(stem + ".out", 1);
    RedirectTo(stem + ".err", 2);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (as_user != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(as_user->gid()) != 0 || setuid(as_user->uid()) != 0)) {
      _exit(126);
    }
    std::vector<char*> raw = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    execv(program.c_str(), raw.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.pid = child;
  result.out = ReadFile(stem + ".out");
  result.err = ReadFile(stem + ".err");
  return result;
}

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace copy_test
