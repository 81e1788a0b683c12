// Test doubles for what the handlers call outside the module: the task store,
// the liveness test, the web file manager library and the system log. They
// are linked into the test binaries in place of the real libraries, and
// record every call.
#ifndef TORQ_TESTSUPPORT_FAKE_PLATFORM_H_
#define TORQ_TESTSUPPORT_FAKE_PLATFORM_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct FakeTask {
  int64_t created = 0;
  bool finished = false;
  // The "data" property as successive reads see it; the last entry stays.
  // Empty: the task has no "data" property.
  std::vector<Json::Value> data_reads;
  std::optional<double> progress;
  int data_reads_done = 0;
  // Reading "data" throws, as a failing library call would.
  bool throw_on_read = false;
};

struct RemoveFinishedCall {
  std::string task_id;
  int pid;
  bool wait;
};

struct Platform {
  // Task store.
  std::map<std::string, FakeTask> tasks;  // ordered by identifier
  std::string opened_user;
  int stores_opened = 0;
  int handles_created = 0;
  int handles_deleted = 0;
  std::vector<std::string> fetched;  // getTask arguments, hits and misses
  std::vector<std::string> removed;  // remove() calls
  // Liveness answers per pid; a pid not named here is not alive.
  std::map<int, int> alive;
  std::vector<int> liveness_asked;
  // Web file manager library.
  std::vector<RemoveFinishedCall> remove_finished_calls;
  int ugid_result = 0;
  int ugid_errno = 0;
  int ugid_error_code = 0;
  std::vector<std::string> ugid_users;
  std::vector<unsigned> restored_masks;
  unsigned mask_to_save = 0027;
  int umask_calls = 0;
  // System log: each line fully expanded, "%m" included.
  std::vector<std::string> log_lines;
  std::vector<int> log_priorities;

  // Adds a task with a "data" property (a null `data` still counts as one).
  void AddTask(const std::string& id, int64_t created, bool finished, const Json::Value& data);
  void AddTaskWithoutData(const std::string& id, int64_t created, bool finished);
};

// The one fake platform of the test process; reset before each test.
Platform& State();
void Reset();

}  // namespace fake

#endif  // TORQ_TESTSUPPORT_FAKE_PLATFORM_H_
