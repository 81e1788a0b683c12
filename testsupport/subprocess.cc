/*
 * Children come about in two ways: RunProgram spawns a program and reads its output back from
 * files, while the other helpers fork the running test and carry a result home as an exit code or
 * through a pipe. Both ways end in WaitFor, which reaps the child and folds its wait status into
 * one number, so the callers share a single convention. Forked children leave through _exit, so
 * the test's exit handlers and unflushed stdio buffers don't run a second time.
 */
#include "testsupport/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace test {

namespace {

using torq::UniqueFd;

int WaitFor(ChildProcess* child) {
  int status = 0;
  return child->Wait(&status).ok() ? ExitCodeOf(status) : -1;
}

}  // namespace

std::vector<std::string> AsIdentity(const std::optional<Identity>& identity, const std::vector<std::string>& argv) {
  if (!identity.has_value()) return argv;
  std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(identity->uid),
                                    "--regid=" + std::to_string(identity->gid), "--clear-groups", "--"};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  TempDir output;
  // The untouched result keeps exit_code -1 and pid 0, which tells a failed preparation from the
  // 127 of a failed start.
  if (argv.empty() || output.path().empty()) return result;
  const std::string out_path = output.path() + "/out";
  const std::string err_path = output.path() + "/err";
  SpawnOptions spawn;
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Open(STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC)
      .Open(STDERR_FILENO, err_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (options.env.has_value()) spawn.Environment(*options.env);
  ChildProcess child;
  // A program that cannot be run ends as a shell reports it.
  if (!Spawn(AsIdentity(options.identity, argv), spawn, &child).ok()) {
    result.exit_code = 127;
    return result;
  }
  result.pid = child.pid();
  result.exit_code = WaitFor(&child);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

int WaitForChild(pid_t pid) {
  ChildProcess child(pid);
  return WaitFor(&child);
}

pid_t PidOfAnExitedChild() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  WaitForChild(pid);
  return pid;
}

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  return WaitForChild(pid);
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
  ChildProcess child(pid);
  // The parent's copy must go before ReadAll, or the pipe would never reach its end. Reading comes
  // before waiting because a report larger than the pipe's buffer blocks the child until someone
  // drains it.
  write_end.Reset();
  std::string report;
  ReadAll(read_end.get(), &report);
  if (WaitFor(&child) != 0) report += " [the child died]";
  return report;
}

bool BecomeUser(uid_t uid, gid_t gid) {
  // The order matters: once the uid is given up, the process may no longer change its groups.
  // Setting real, effective and saved ids together leaves none to switch back to.
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace test
}  // namespace torq
