/*
 * Answers the platform calls of the code under test from one process-wide record, which tests fill
 * beforehand and inspect afterwards. Task handles carry their identifier and look the task up
 * again for each property read, so a removal shows at once through handles still open. The library
 * and liveness functions note their arguments and return preset or fixed values, and both syslog
 * entry points end in RecordLogLine. The record has no locking, and what one test leaves in it
 * reaches the next unless Reset runs between them.
 */
#include "testsupport/fake_platform.h"

#include <syslog.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/ascii.h"
#include "liveness/zorva_proc.h"
#include "taskstore/kel_task.h"
#include "wfm/wfm.h"

namespace fake {

Platform& State() {
  // A function-local static is built on first use, so it is ready even for calls made during
  // static initialization.
  static Platform platform;
  return platform;
}

// Assigns over the same object: references to the platform stay valid, but those to its tasks or
// recorded entries do not.
void Reset() { State() = Platform(); }

void Platform::AddTask(const std::string& id, int64_t created, bool finished,
                       const Json::Value& data) {
  FakeTask task;
  task.created = created;
  task.finished = finished;
  task.data_reads.push_back(data);
  // An identifier already present is replaced whole, its count of reads included.
  tasks[id] = task;
}

void Platform::AddTaskWithoutData(const std::string& id, int64_t created, bool finished) {
  FakeTask task;
  task.created = created;
  task.finished = finished;
  tasks[id] = task;
}

}  // namespace fake

namespace KEL {

// Has no content; it only completes the type that the shared pointers need.
class Store {};

Task::Task(std::shared_ptr<Store> store, std::string id, int64_t created, bool finished)
    : store_(std::move(store)), id_(std::move(id)), created_(created), finished_(finished) {
  ++fake::State().handles_created;
}

// Equal counts of created and deleted handles tell a test that none leaked.
Task::~Task() { ++fake::State().handles_deleted; }

Json::Value Task::getProperty(const char* name) const {
  auto it = fake::State().tasks.find(id_);
  if (it == fake::State().tasks.end() || std::strcmp(name, "data") != 0) return Json::Value();
  fake::FakeTask& task = it->second;
  if (task.throw_on_read) throw std::runtime_error("store read failed");
  if (task.data_reads.empty()) return Json::Value();
  // Each read moves on one entry and then stays at the last: with two entries, three reads give 0,
  // 1 and 1. The check for an empty list must come first, because size() - 1 would wrap around. A
  // read that throws does not advance the count.
  const size_t read = static_cast<size_t>(task.data_reads_done++);
  return task.data_reads[std::min(read, task.data_reads.size() - 1)];
}

double Task::getDoubleProperty(const char* name, double def) const {
  auto it = fake::State().tasks.find(id_);
  if (it == fake::State().tasks.end() || std::strcmp(name, "progress") != 0) return def;
  return it->second.progress.value_or(def);
}

int Task::remove() {
  // The attempt is recorded even if the task is gone; a second removal of the same identifier then
  // returns -1.
  fake::State().removed.push_back(id_);
  return fake::State().tasks.erase(id_) == 1 ? 0 : -1;
}

TaskMgr::TaskMgr(const char* user_name) : store_(std::make_shared<Store>()) {
  fake::State().opened_user = user_name;
  ++fake::State().stores_opened;
}

TaskMgr::~TaskMgr() = default;

Json::Value TaskMgr::getAllTaskId() const { return getAllTaskId(""); }

Json::Value TaskMgr::getAllTaskId(const char* prefix) const {
  Json::Value ids(Json::arrayValue);
  const size_t length = std::strlen(prefix);
  for (const auto& entry : fake::State().tasks) {
    // An empty prefix matches every task, and the map's order makes the identifiers come out
    // sorted.
    if (torq::StartsWithIgnoringAsciiCase(entry.first, std::string_view(prefix, length))) {
      ids.append(entry.first);
    }
  }
  return ids;
}

Task* TaskMgr::getTask(const char* task_id) const {
  fake::State().fetched.push_back(task_id);
  auto it = fake::State().tasks.find(task_id);
  if (it == fake::State().tasks.end()) return nullptr;
  // The caller owns the handle. It copies the creation time and finished flag now, so later
  // changes to the record do not reach it.
  return new Task(store_, it->first, it->second.created, it->second.finished);
}

}  // namespace KEL

int ZORVAProcAlive(int pid) {
  fake::State().liveness_asked.push_back(pid);
  auto it = fake::State().alive.find(pid);
  // The preset value is returned as it stands, so a test can supply answers other than 0 and 1.
  return it == fake::State().alive.end() ? 0 : it->second;
}

unsigned int WfmLibUmask() {
  ++fake::State().umask_calls;
  return fake::State().mask_to_save;
}

int WfmLibRestoreUmask(unsigned int saved_mask) {
  fake::State().restored_masks.push_back(saved_mask);
  return 0;
}

int WfmLibUGIDSet(int, const char* user_name) {
  fake::State().ugid_users.push_back(user_name);
  // Set after the recording, since push_back may allocate and change errno. A preset of 0 clears
  // any earlier value.
  errno = fake::State().ugid_errno;
  return fake::State().ugid_result;
}

int WfmLibGetErr() { return fake::State().ugid_error_code; }

// The fixed offset lets a test tell which errno arrived: 2 becomes 1002.
int WfmParseErrnoToError(int err, const char*, const char*) { return 1000 + err; }

int WfmLibRemoveFinishedTask(KEL::Task* task, int pid, bool wait) {
  // Only records the request; the task stays in the store and the call reports success.
  fake::State().remove_finished_calls.push_back({task->getTaskId(), pid, wait});
  return 0;
}

// The log seam: these stand in for the C library's syslog, fortified or not.
namespace {

void RecordLogLine(int priority, const char* format, va_list args) {
  // Saved before anything else, because building the strings below may change errno.
  const int saved_errno = errno;
  std::string expanded;
  for (const char* p = format; *p; ++p) {
    // "%m" takes no argument, so replacing it first leaves the argument list in step with the
    // other conversions.
    if (p[0] == '%' && p[1] == 'm') {
      expanded += std::strerror(saved_errno);
      ++p;
    } else {
      expanded += *p;
    }
  }
  char line[1024];
  // Longer lines are cut to 1023 characters plus the terminator.
  std::vsnprintf(line, sizeof line, expanded.c_str(), args);
  fake::State().log_lines.push_back(line);
  fake::State().log_priorities.push_back(priority);
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordLogLine(priority, format, args);
  va_end(args);
}

// glibc's headers route syslog here in fortified builds; the extra flag argument is ignored.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordLogLine(priority, format, args);
  va_end(args);
}
