// The producer side of a user's task store: the file operations that run as
// tasks create and update them here. Safe to use from several processes at
// once; a write that cannot be made is reported, never dropped. One writer
// object serves one thread at a time.
#ifndef TORQ_TASKSTORE_TASK_WRITER_H_
#define TORQ_TASKSTORE_TASK_WRITER_H_

#include <json/value.h>

#include <memory>
#include <string>

#include "common/status.h"

namespace KEL {

class TaskWriter {
 public:
  // Opens the named user's store for writing, creating its directory (0700)
  // and database (0600) on first use, owned by that user (root may open any
  // user's store; others only their own).
  static torq::Status Open(const std::string& user_name, std::unique_ptr<TaskWriter>* writer);
  ~TaskWriter();
  TaskWriter(const TaskWriter&) = delete;
  TaskWriter& operator=(const TaskWriter&) = delete;

  // Creates a running task whose identifier is `prefix` followed by a part
  // unique across processes, even within one second.
  torq::Status CreateTask(const std::string& prefix, std::string* task_id);
  // The same, with the task's "data" property written in the same
  // transaction, so no reader ever sees the task without it.
  torq::Status CreateTask(const std::string& prefix, const Json::Value& data, std::string* task_id);
  torq::Status SetProperty(const std::string& task_id, const std::string& name,
                           const Json::Value& value);
  torq::Status SetProgress(const std::string& task_id, double progress);
  torq::Status Finish(const std::string& task_id);
  torq::Status Remove(const std::string& task_id);

 private:
  class Impl;
  explicit TaskWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace KEL

#endif  // TORQ_TASKSTORE_TASK_WRITER_H_
