/*
 * Runs work in a forked child that first becomes the named user, and brings its Status back over a
 * pipe. The parent reads until the child's end closes, then waits for the child and decodes the
 * report. An empty report means that the child ended before writing one, and its wait status then
 * goes into the error.
 */
#include "identity/run_as_user.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "identity/identity.h"

namespace torq {
namespace {

// On the pipe: one byte of Status::Code, then the message.
std::string Encode(const Status& status) {
  return std::string(1, static_cast<char>(status.code())) + status.message();
}

// Needs at least the code byte, so RunAsUser rules out an empty report first. A byte that matches
// no code becomes IOError.
Status Decode(const std::string& report) {
  const std::string message = report.substr(1);
  switch (static_cast<Status::Code>(report[0])) {
    case Status::Code::kOk: return Status::OK();
    case Status::Code::kNotFound: return Status::NotFound(message);
    case Status::Code::kInvalidArgument: return Status::InvalidArgument(message);
    case Status::Code::kPermissionDenied: return Status::PermissionDenied(message);
    case Status::Code::kBusy: return Status::Busy(message);
    case Status::Code::kCorruption: return Status::Corruption(message);
    case Status::Code::kIOError: break;
  }
  return Status::IOError(message);
}

Status NotSwitched(const std::string& user_name, SwitchFailure failure, int err) {
  const std::string message = "cannot switch to user \"" + user_name + "\": " + std::strerror(err);
  if (failure == SwitchFailure::kNoSuchUser) return Status::NotFound(message);
  return Status::PermissionDenied(message);
}

// Text still buffered at the fork would be copied into the child and could come out twice; at the
// child's end, _exit would drop it.
void FlushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

[[noreturn]] void RunChild(const std::string& user_name, const std::function<Status()>& work, int report_fd) {
  Status status;
  const SwitchFailure failure = SwitchToUser(user_name.c_str());
  if (failure != SwitchFailure::kNone) {
    status = NotSwitched(user_name, failure, errno);
  } else {
    try {
      status = work();
    } catch (...) {
      // Unwinding must not carry the child into the parent's code.
      status = Status::IOError("the work for user \"" + user_name + "\" threw");
    }
  }
  FlushStreams();
  torq::WriteAll(report_fd, Encode(status));
  // Skips the exit handlers and static destructors inherited from the parent. The status is 0 even
  // when the work failed, since the result travels in the report.
  _exit(0);
}

std::string EndOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

Status RunAsUser(const std::string& user_name, const std::function<Status()>& work) {
  int fds[2];
  // Close-on-exec keeps a program started by the work from holding the write end open and the
  // parent waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::IOError(std::string("cannot make a pipe: ") + std::strerror(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  FlushStreams();
  const pid_t pid = fork();
  if (pid < 0) return Status::IOError(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    read_end = UniqueFd();
    RunChild(user_name, work, write_end.get());
  }
  ChildProcess child(pid);
  // Must come before the read: while the parent holds a write end itself, the pipe never reports
  // its end.
  write_end = UniqueFd();
  std::string report;
  // Reading comes before waiting, because a child whose report overfills the pipe blocks until
  // someone reads it.
  torq::ReadAll(read_end.get(), &report);
  int wait_status = 0;
  child.Wait(&wait_status);
  if (report.empty()) {
    return Status::IOError("the process working as user \"" + user_name + "\" ended without a report (" +
                           EndOf(wait_status) + ")");
  }
  return Decode(report);
}

}  // namespace torq
