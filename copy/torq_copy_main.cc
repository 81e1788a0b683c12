// torq-copy [--move] [--bwlimit RATE] [--wait] SRC... DEST
//
// Copies or moves files and directory trees as a background task of the
// invoking user. By default it prints the task identifier and leaves the
// work to a detached process; --wait works in the foreground with a progress
// bar instead.
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "copy/copy_job.h"
#include "copy/copy_task.h"
#include "copy/file_handles.h"
#include "copy/progress_bar.h"

namespace torq {
namespace copy {
namespace {

constexpr char kUsage[] = "usage: torq-copy [--move] [--bwlimit RATE] [--wait] SRC... DEST\n";

struct Arguments {
  CopyOptions options;
  bool wait = false;
  std::vector<std::string> sources;
  std::string destination;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "torq-copy: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// 0 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Arguments* args) {
  static const struct option kOptions[] = {{"move", no_argument, nullptr, 'm'},
                                           {"bwlimit", required_argument, nullptr, 'b'},
                                           {"wait", no_argument, nullptr, 'w'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'm':
        args->options.move = true;
        break;
      case 'b':
        if (!ParseByteRate(optarg, &args->options.bytes_per_second)) {
          return UsageError("bad rate '" + PrintableText(optarg) +
                            "': give bytes per second as a positive whole number, optionally with K, M or G");
        }
        break;
      case 'w':
        args->wait = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return -1;
      default:
        return UsageError("bad option '" + PrintableText(argv[optind - 1]) + "'");
    }
  }
  if (argc - optind < 2) return UsageError("give at least one source and a destination");
  args->sources.assign(argv + optind, argv + argc - 1);
  args->destination = argv[argc - 1];
  return 0;
}

bool InvokingUser(std::string* name) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *name = found->pw_name;
  return true;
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

void PrintErrors(const std::vector<CopyError>& errors) {
  for (const CopyError& error : errors) {
    std::fprintf(stderr, "torq-copy: cannot %s '%s': %s\n", error.op.c_str(), PrintableText(error.path).c_str(),
                 std::strerror(error.err));
  }
}

int RunInForeground(CopyJob* job, CopyTask* task) {
  std::printf("%s\n", task->id().c_str());
  std::fflush(stdout);
  StoreErrorLog store_errors;
  store_errors.Check(task->SetWorker(getpid()));
  ProgressBar bar(stderr);
  const bool all_done = job->Run([&](const CopyProgress& progress) {
    store_errors.Check(task->Update(progress));
    bar.Draw(progress);
  });
  bar.Done(job->progress());
  store_errors.Check(task->Finish(job->progress(), job->errors()));
  PrintErrors(job->errors());
  return all_done ? 0 : 1;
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
  if (task != nullptr) task->Finish(job->progress(), job->errors());
  return job->errors().empty() ? 0 : 1;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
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
  const std::string note = child > 0 ? ReadAll(ready_read.get()) : std::string();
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

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Arguments args;
  const int parse_status = ParseArguments(argc, argv, &args);
  if (parse_status != 0) return parse_status < 0 ? 0 : parse_status;
  std::unique_ptr<CopyJob> job;
  Status status = CopyJob::Plan(args.sources, args.destination, args.options, &job);
  if (!status.ok()) {
    std::fprintf(stderr, "torq-copy: %s\n", PrintableText(status.message()).c_str());
    return 1;
  }
  std::string user;
  if (!InvokingUser(&user)) {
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
