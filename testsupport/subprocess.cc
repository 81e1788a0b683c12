#include "testsupport/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace test {

namespace {

using torq::UniqueFd;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

// The pointers stay valid while `strings` lives unchanged.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Only async-signal-safe calls: the child of a threaded test may not allocate.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const std::optional<Identity>& identity,
                            const int (&std_fds)[3]) {
  for (int target = 0; target < 3; ++target) {
    if (dup2(std_fds[target], target) < 0) _exit(126);
  }
  if (identity.has_value() && !BecomeUser(identity->uid, identity->gid)) _exit(126);
  if (envp != nullptr) {
    execve(argv[0], argv, envp);
  } else {
    execv(argv[0], argv);
  }
  _exit(127);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  TempDir output;
  const std::string out_path = output.path() + "/out";
  const std::string err_path = output.path() + "/err";
  const UniqueFd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (argv.empty() || output.path().empty() || in.get() < 0 || out.get() < 0 || err.get() < 0) return result;
  const std::vector<std::string> no_env;
  const std::vector<char*> args = Pointers(argv);
  const std::vector<char*> envp = Pointers(options.env.has_value() ? *options.env : no_env);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ExecChild(args.data(), options.env.has_value() ? envp.data() : nullptr, options.identity,
              {in.get(), out.get(), err.get()});
  }
  result.pid = pid;
  result.exit_code = WaitFor(pid);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  return WaitFor(pid);
}

std::string ReportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    read_end.Reset();
    const std::string report = body();
    _exit(WriteAll(write_end.get(), report).ok() ? 0 : 2);
  }
  write_end.Reset();
  std::string report = ReadAll(read_end.get());
  if (WaitFor(pid) != 0) report += " [the child died]";
  return report;
}

bool BecomeUser(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace test
}  // namespace torq
