// torq-copy [OPTION]... SRC... DEST
//
// Copies or moves files and directory trees as a background task of the
// invoking user. By default it prints the task identifier and leaves the
// work to a detached process; --wait works in the foreground with a progress
// bar instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.h"
#include "common/options.h"
#include "common/printable.h"
#include "common/user_db.h"
#include "common/version.h"
#include "copy/copy_job.h"
#include "copy/copy_task.h"
#include "copy/file_handles.h"
#include "copy/progress_bar.h"
#include "copy/stop_signal.h"

namespace torq {
namespace copy {
namespace {

constexpr char kUsage[] = "usage: torq-copy [OPTION]... SRC... DEST\n";
constexpr char kHelp[] =
    "Copies (or moves) files and directory trees as a background task of the\n"
    "user who runs it. When DEST is an existing directory each SRC goes inside\n"
    "it under its own name; otherwise the single SRC is copied to the name DEST.\n"
    "Symbolic links are copied as links; \"LINK/\" copies the directory a link\n"
    "names. Modes and times are kept, owners too when root copies, hard links\n"
    "within the tree stay links, and holes in files stay holes.\n"
    "\n"
    "Options:\n"
    "  -m, --move          remove each source once its copy is safely on disk\n"
    "  -n, --no-clobber    keep files that exist at the target\n"
    "  -u, --update        keep files at the target that are not older than the source\n"
    "      --bwlimit RATE  at most RATE bytes per second: 500K, 2M, 1G or a number\n"
    "      --wait          copy in the foreground with a progress bar, then a summary\n"
    "  -h, --help          print this help\n"
    "      --version       print the version\n"
    "\n"
    "Without --wait it prints the task identifier and a detached worker copies.\n"
    "SIGTERM, SIGINT or SIGHUP stop the copy cleanly: the file in hand is\n"
    "dropped and the task records that it was stopped.\n"
    "\n"
    "Exit status: 0 all copied, 1 something failed or was refused, 2 bad command\n"
    "line, 128+N stopped by signal N.\n"
    "\n"
    "Example:\n"
    "  torq-copy --wait --update ~/Photos /media/backup/\n";

struct Arguments {
  CopyOptions options;
  bool wait = false;
  std::vector<std::string> sources;
  std::string destination;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", UsageLine("torq-copy", message).c_str());
  return 2;
}

// 0 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Arguments* args) {
  std::optional<std::string> rate;
  bool help = false;
  bool version = false;
  const OptionTable table{{{"--bwlimit", Once(&rate)}},
                          {{"--move", &args->options.move},
                           {"--no-clobber", &args->options.no_clobber},
                           {"--update", &args->options.update},
                           {"--wait", &args->wait},
                           {"--version", &version}},
                          {{'m', "--move"}, {'n', "--no-clobber"}, {'u', "--update"}}};
  std::vector<std::string> operands;
  const Status s = ReadOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), table,
                               Operands::kAnywhere, &operands, &help);
  if (!s.ok()) return UsageError(s.message());
  if (help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return -1;
  }
  if (version) {
    std::printf("torq-copy %s\n", kVersion);
    return -1;
  }
  if (rate && !ParseByteRate(rate->c_str(), &args->options.bytes_per_second)) {
    return UsageError("bad rate '" + PrintableText(*rate) +
                      "': give bytes per second as a positive whole number, optionally with K, M or G");
  }
  if (operands.size() < 2) return UsageError("give at least one source and a destination");
  args->sources.assign(operands.begin(), operands.end() - 1);
  args->destination = operands.back();
  return 0;
}

// Store writes that fail do not stop the copy; the first one is told.
class StoreErrorLog {
 public:
  void Check(const Status& status) {
    if (status.ok() || told_) return;
    told_ = true;
    std::fprintf(stderr, "torq-copy: cannot update the task: %s (the copy goes on)\n", status.ToString().c_str());
  }

 private:
  bool told_ = false;
};

// 0 all copied and the task finished, 1 something failed, 128 + the
// signal that stopped the job. A task left unfinished is a failure even
// when every file was copied: nobody could tell from it.
int ExitStatus(const CopyJob& job, const Status& finish) {
  if (StopSignal() != 0) return 128 + StopSignal();
  return job.errors().empty() && finish.ok() ? 0 : 1;
}

int RunInForeground(CopyJob* job, CopyTask* task) {
  std::printf("%s\n", task->id().c_str());
  std::fflush(stdout);
  StoreErrorLog store_errors;
  store_errors.Check(task->SetWorker(getpid()));
  ProgressBar bar(stderr, job->options().move);
  job->Run([&](const CopyProgress& progress) {
    store_errors.Check(task->Update(progress));
    bar.Draw(progress);
  });
  const bool stopped = StopSignal() != 0;
  const Status finish = task->Finish(job->progress(), job->errors(), stopped);
  bar.Done(job->progress(), job->errors(), stopped);
  if (!finish.ok()) std::fprintf(stderr, "torq-copy: cannot mark the task finished: %s\n", finish.ToString().c_str());
  return ExitStatus(*job, finish);
}

bool RedirectToDevNull() {
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(null_fd.get(), fd) < 0) return false;
  }
  return true;
}

// The detached process. It names itself in the task, tells the starter over
// `ready` (with any store problem for it to show) and then copies.
int RunWorker(const std::string& user, const std::string& task_id, const CopyTaskInfo& info, CopyJob* job,
              UniqueFd ready) {
  setsid();
  std::string note = "R";
  std::unique_ptr<CopyTask> task;
  Status status = CopyTask::Attach(user, task_id, info, &task);
  if (status.ok()) status = task->SetWorker(getpid());
  if (!status.ok()) note += "torq-copy: cannot update the task: " + status.ToString() + " (the copy goes on)\n";
  // Paths are absolute; the worker holds no directory or terminal busy.
  if (chdir("/") != 0 || !RedirectToDevNull()) return 1;
  if (write(ready.get(), note.data(), note.size()) < 0) return 1;
  ready.Reset();
  job->Run([&task](const CopyProgress& progress) {
    if (task != nullptr) task->Update(progress);
  });
  const Status finish = task != nullptr ? task->Finish(job->progress(), job->errors(), StopSignal() != 0)
                                        : Status::IOError("the task could not be reached");
  return ExitStatus(*job, finish);
}

int StartWorker(const std::string& user, const CopyTaskInfo& info, CopyJob* job, std::unique_ptr<CopyTask> task) {
  const std::string task_id = task->id();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "torq-copy: cannot start the worker: %s\n", std::strerror(errno));
    task->Remove();
    return 1;
  }
  UniqueFd ready_read(fds[0]);
  UniqueFd ready_write(fds[1]);
  std::printf("%s\n", task_id.c_str());
  std::fflush(stdout);
  task.reset();  // a database connection does not survive fork
  const pid_t child = fork();
  const int fork_errno = errno;
  if (child == 0) {
    ready_read.Reset();
    _exit(RunWorker(user, task_id, info, job, std::move(ready_write)));
  }
  ready_write.Reset();
  std::string note;
  if (child > 0) torq::ReadAll(ready_read.get(), &note);
  if (note.empty()) {
    if (child > 0) waitpid(child, nullptr, 0);
    std::fprintf(stderr, "torq-copy: the worker did not start%s%s\n", child < 0 ? ": " : "",
                 child < 0 ? std::strerror(fork_errno) : "");
    if (CopyTask::Attach(user, task_id, info, &task).ok()) task->Remove();
    return 1;
  }
  std::fputs(note.c_str() + 1, stderr);
  return 0;
}

// Copies of multiply linked files are kept open until their last link.
void AllowManyDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // From here on a stop signal lets the copy end cleanly, also before the
  // worker starts: the task is then finished as stopped.
  CatchStopSignals();
  AllowManyDescriptors();
  Arguments args;
  const int parse_status = ParseArguments(argc, argv, &args);
  if (parse_status != 0) return parse_status < 0 ? 0 : parse_status;
  std::unique_ptr<CopyJob> job;
  Status status = CopyJob::Plan(args.sources, args.destination, args.options, &job);
  if (!status.ok()) {
    std::fprintf(stderr, "torq-copy: %s\n", torq::PrintableText(status.message()).c_str());
    return 1;
  }
  if (StopSignal() != 0) return 128 + StopSignal();  // stopped before any task was made
  std::string user;
  if (!InvokingUserName(&user).ok()) {
    std::fprintf(stderr, "torq-copy: cannot tell who runs this\n");
    return 1;
  }
  const CopyTaskInfo info{job->sources(), job->destination(), args.options.move, job->total_bytes()};
  std::unique_ptr<CopyTask> task;
  status = CopyTask::Create(user, info, &task);
  if (!status.ok()) {
    std::fprintf(stderr, "torq-copy: cannot create the task: %s\n", status.ToString().c_str());
    return 1;
  }
  if (args.wait) return RunInForeground(job.get(), task.get());
  return StartWorker(user, info, job.get(), std::move(task));
}

}  // namespace
}  // namespace copy
}  // namespace torq

int main(int argc, char** argv) { return torq::copy::Main(argc, argv); }
