/*
 * Builds a CopyRequest from JSON values, tests it against the file system and runs torq-copy with
 * it. ReadStartParams looks at the values alone, CheckPaths asks the kernel, and StartCopy spawns
 * the program with CopyCommand's arguments and takes the task id from its output. CheckPaths and
 * StartCopy rely on absolute paths and do not test for them again. Paths can change between the
 * check and the start, so StartCopy can still fail after a good check.
 */
#include "copymove/copy_request.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/child_process.h"
#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"

namespace Brackenmoor {
namespace {

constexpr char kTaskPrefix[] = "Brackenmoor_";

// The line of torq-copy's output that names the new task.
std::string TaskIdLine(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without its newline may be cut short, so it is not taken as an id.
    if (end == std::string::npos) break;
    if (output.compare(start, sizeof(kTaskPrefix) - 1, kTaskPrefix) == 0) return output.substr(start, end - start);
    start = end + 1;
  }
  return "";
}

// Drops trailing slashes first, so "/b/new/" gives "/b" and not "/b/new"; "/new" gives "/". The
// path must be absolute, so that there is a slash to find.
std::string ParentOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// The bytes a path takes in a task record's JSON text, where a control
// byte is written as six.
size_t EscapedSize(const std::string& path) {
  size_t size = 0;
  // A path made of a slash, a quote and the byte 0x01 counts 1 + 2 + 6 = 9.
  for (const unsigned char c : path) size += c < 0x20 ? 6 : c == '"' || c == '\\' ? 2 : 1;
  return size;
}

// Adds to `out` without clearing it, and after a refusal the list may hold the paths read so far.
// The count is checked before the loop, the sum of bytes after it.
torq::Status ReadSources(const Json::Value& sources, std::vector<std::string>* out) {
  if (!sources.isArray() || sources.empty() || sources.size() > kMaxSources) {
    return torq::Status::InvalidArgument("sources: give 1 to 1000 absolute paths");
  }
  size_t bytes = 0;
  for (const Json::Value& source : sources) {
    if (!source.isString() || !IsUsablePath(source.asString())) {
      return torq::Status::InvalidArgument("sources: each must be an absolute path");
    }
    bytes += EscapedSize(source.asString());
    out->push_back(source.asString());
  }
  if (bytes > kMaxSourceBytes) return torq::Status::InvalidArgument("sources: too long together");
  return torq::Status::OK();
}

torq::Status ReadExisting(const Json::Value& value, Existing* existing) {
  const std::string text = value.isString() ? value.asString() : "";
  if (value.isNull() || text == "replace") {
    *existing = Existing::kReplace;
  } else if (text == "skip") {
    *existing = Existing::kSkip;
  } else if (text == "update") {
    *existing = Existing::kUpdate;
  } else {
    return torq::Status::InvalidArgument("existing: \"replace\", \"skip\" or \"update\"");
  }
  return torq::Status::OK();
}

torq::Status ReadRate(const Json::Value& value, uint64_t* bytes_per_second) {
  if (value.isNull()) return torq::Status::OK();
  // Zero is refused because CopyRequest uses it for no limit; a caller who wants none leaves the
  // value out. Negative numbers fail isUInt64, and fractions such as 1.5 fail isIntegral.
  if (!value.isIntegral() || !value.isUInt64() || value.asUInt64() == 0) {
    return torq::Status::InvalidArgument("bwlimit: a positive whole number of bytes per second");
  }
  *bytes_per_second = value.asUInt64();
  return torq::Status::OK();
}

// The environment torq-copy needs: its store's root when one is set, and
// nothing else of the host's.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (const char* root = std::getenv("KEL_TASK_ROOT")) env.push_back(std::string("KEL_TASK_ROOT=") + root);
  return env;
}

}  // namespace

bool IsUsablePath(const std::string& path) {
  // PATH_MAX counts the ending NUL, so the longest path has PATH_MAX - 1 bytes. An inner NUL would
  // make c_str() name a shorter path than the one given.
  return !path.empty() && path[0] == '/' && path.size() < PATH_MAX && path.find('\0') == std::string::npos;
}

torq::Status ReadStartParams(const Json::Value& mode, const Json::Value& sources, const Json::Value& destination,
                             const Json::Value& existing, const Json::Value& bwlimit, CopyRequest* request) {
  if (!mode.isString() || (mode.asString() != "copy" && mode.asString() != "move")) {
    return torq::Status::InvalidArgument("mode: \"copy\" or \"move\"");
  }
  request->move = mode.asString() == "move";
  torq::Status s = ReadSources(sources, &request->sources);
  if (!s.ok()) return s;
  if (!destination.isString() || !IsUsablePath(destination.asString())) {
    return torq::Status::InvalidArgument("destination: an absolute path");
  }
  request->destination = destination.asString();
  s = ReadExisting(existing, &request->existing);
  if (s.ok()) s = ReadRate(bwlimit, &request->bytes_per_second);
  return s;
}

torq::Status CheckPaths(const CopyRequest& request, int* err) {
  struct stat st;
  for (const std::string& source : request.sources) {
    // With lstat, a link whose target is gone still counts as a source that exists.
    if (lstat(source.c_str(), &st) != 0) {
      *err = errno;
      return torq::Status::IOError("source " + source);
    }
  }
  if (stat(request.destination.c_str(), &st) == 0) {
    // One source may go onto an existing file; several need a folder.
    if (S_ISDIR(st.st_mode) || request.sources.size() == 1) return torq::Status::OK();
    *err = ENOTDIR;
    return torq::Status::IOError("destination is no directory");
  }
  // Just a single source can take a new name; with several, the ENOENT of the stat above is passed
  // on.
  if (errno != ENOENT || request.sources.size() > 1) {
    *err = errno;
    return torq::Status::IOError("destination " + request.destination);
  }
  // A new name: its folder must be there.
  if (stat(ParentOf(request.destination).c_str(), &st) != 0) {
    *err = errno;
    return torq::Status::IOError("no folder for the destination");
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = ENOTDIR;
    return torq::Status::IOError("the destination's folder is a file");
  }
  return torq::Status::OK();
}

std::vector<std::string> CopyCommand(const std::string& program, const CopyRequest& request) {
  std::vector<std::string> argv = {program};
  if (request.move) argv.push_back("--move");
  if (request.existing == Existing::kSkip) argv.push_back("--no-clobber");
  if (request.existing == Existing::kUpdate) argv.push_back("--update");
  if (request.bytes_per_second > 0) argv.push_back("--bwlimit=" + std::to_string(request.bytes_per_second));
  // Paths after "--": one that begins with "-" is never an option.
  argv.push_back("--");
  argv.insert(argv.end(), request.sources.begin(), request.sources.end());
  argv.push_back(request.destination);
  return argv;
}

torq::Status StartCopy(const std::string& program, const CopyRequest& request, std::string* task_id) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs started meanwhile; the copies made onto 1 and
  // 2 stay open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) return torq::Status::IOError("no pipe for torq-copy");
  torq::UniqueFd read_end(fds[0]);
  torq::UniqueFd write_end(fds[1]);
  torq::SpawnOptions options;
  options.Open(0, "/dev/null", O_RDONLY).Dup(write_end.get(), 1).Dup(write_end.get(), 2).CloseFrom(3)
      .Environment(WorkerEnvironment()).DefaultSignals();
  torq::ChildProcess child;
  torq::Status s = torq::Spawn(CopyCommand(program, request), options, &child);
  // Must come before the read: while this process holds a write end, ReadAll would not see the end
  // of the output.
  write_end.Reset();
  if (!s.ok()) return s;
  // The starter prints the task's id once it is in the store and exits; its
  // detached worker lets go of the pipe before it copies.
  std::string output;
  // Read first, then wait: a child with more output than the pipe holds would block on writing
  // while this side waited for its exit.
  s = torq::ReadAll(read_end.get(), &output);
  int status = 0;
  if (s.ok()) s = child.Wait(&status);
  if (!s.ok()) return s;
  const std::string id = TaskIdLine(output);
  // An exit code of 0 without an id line is a failure too, as there is no task to name. Standard
  // error shares the pipe, so the message can carry torq-copy's own words.
  if (torq::ExitCodeOf(status) != 0 || id.empty()) {
    return torq::Status::IOError("torq-copy refused: " + output.substr(0, 500));
  }
  *task_id = id;
  return torq::Status::OK();
}

}  // namespace Brackenmoor
