// One user's background task store, as the readers see it.
//
// The store is one SQLite database per user, <root>/<user>/tasks.db. Readers
// never create anything; a store that cannot be read behaves as a user
// without tasks and writes one log line saying why. No call throws.
//
// Removals are committed together, when the TaskMgr goes (or, for a handle
// that outlives it, when the last handle goes); until then this manager and
// its handles no longer see a removed task, and other processes still do. A
// process that dies before that leaves the tasks in the store.
#ifndef TORQ_TASKSTORE_KEL_TASK_H_
#define TORQ_TASKSTORE_KEL_TASK_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "taskstore/removal_step.h"

namespace KEL {

class Store;  // the open database behind a TaskMgr and its handles

// Set to "1" by a process that serves one user's requests one after another:
// a TaskMgr then takes over the store that the last one left open, when it
// still names the same trusted file, instead of opening it again.
constexpr char kKeepStoreOpenVariable[] = "KEL_TASK_KEEP_OPEN";

// One task. Identifier, creation time and finished flag are read once, when
// `TaskMgr::getTask` fetches the handle; properties are read at each call.
class Task {
 public:
  Task(std::shared_ptr<Store> store, std::string id, int64_t created, bool finished);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const char* getTaskId() const { return id_.c_str(); }
  // The low 32 bits of the creation time, as a signed number.
  int32_t getCreateTime() const { return static_cast<int32_t>(static_cast<uint32_t>(created_)); }
  bool isFinished() const { return finished_; }
  // The parsed property; null when absent or not valid JSON.
  Json::Value getProperty(const char* name) const;
  // The property as a number; `def` when absent or not a number.
  double getDoubleProperty(const char* name, double def) const;
  // Deletes the task and its properties. 0 when the removal is queued for a
  // task the store holds, -1 otherwise (gone already, or a store this
  // process cannot write). The handle stays usable.
  int remove();
  // The same, with `before_delete` run in the removal's transaction.
  int remove(RemovalStep before_delete);
  // The same, keeping first the task's identifier, creation time, last
  // "data" and "progress" and the time now in its user's history, which the
  // first one creates. The history of a chunk of removals is written before
  // the chunk commits, and a task whose history is not written stays. So
  // does one (-1) once a read of this request failed: its records, or what
  // the caller reported of it, may be defaults.
  int removeKeepingFinalRecords(RemovalStep before_delete = RemovalStep());

 private:
  std::shared_ptr<Store> store_;
  std::string id_;
  int64_t created_;
  bool finished_;
};

class TaskMgr {
 public:
  // Opens the named user's store; see the file comment for what happens when
  // it cannot be opened.
  explicit TaskMgr(const char* user_name);
  ~TaskMgr();
  TaskMgr(const TaskMgr&) = delete;
  TaskMgr& operator=(const TaskMgr&) = delete;

  // Every identifier, in ascending byte order.
  Json::Value getAllTaskId() const;
  // The identifiers that begin with `prefix`, ignoring ASCII case; `_` and `%`
  // are plain characters.
  Json::Value getAllTaskId(const char* prefix) const;
  // A new handle that the caller owns and deletes, or null.
  Task* getTask(const char* task_id) const;

 private:
  std::string user_name_;
  std::shared_ptr<Store> store_;  // null when the store could not be opened
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_KEL_TASK_H_
