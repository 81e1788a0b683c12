#include "taskstore/kel_task.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "taskstore/store.h"
#include "taskstore/store_log.h"

namespace KEL {

Task::Task(std::shared_ptr<Store> store, std::string id, int64_t created, bool finished)
    : store_(std::move(store)), id_(std::move(id)), created_(created), finished_(finished) {}

Task::~Task() = default;

Json::Value Task::getProperty(const char* name) const {
  if (!store_ || name == nullptr) return Json::Value();
  return store_->ReadProperty(id_, name);
}

double Task::getDoubleProperty(const char* name, double def) const {
  Json::Value value = getProperty(name);
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      return def;
  }
}

int Task::remove() { return remove(RemovalStep()); }

int Task::remove(RemovalStep before_delete) {
  return store_ && store_->QueueRemoval(id_, std::move(before_delete), std::nullopt) ? 0 : -1;
}

int Task::removeKeepingFinalRecords(RemovalStep before_delete) {
  if (!store_) return -1;
  FinishedTaskRecord record;
  record.task_id = id_;
  record.created = created_;
  record.ended = static_cast<int64_t>(std::time(nullptr));
  record.progress = store_->ReadProperty(id_, "progress");
  record.data = store_->ReadProperty(id_, "data");
  return store_->QueueRemoval(id_, std::move(before_delete), std::move(record)) ? 0 : -1;
}

namespace {

// A process that serves request after request of one user (a worker of
// `serve`, which says so with kKeepStoreOpenVariable) keeps that user's
// store open between them. Never closed by another process: a child after a
// fork must not touch its parent's connection, whose locks are not its own.
class KeptStore {
 public:
  ~KeptStore() {
    if (store_ && getpid() != owner_) new std::shared_ptr<Store>(std::move(store_));
  }
  static KeptStore& Get() {
    static KeptStore kept;
    return kept;
  }
  std::shared_ptr<Store> Take(const std::string& user_name) {
    std::shared_ptr<Store> store = std::move(store_);
    if (store && !store->MayServeAgain(user_name)) Drop(std::move(store));
    return store;
  }
  void Keep(std::shared_ptr<Store> store) {
    Drop(std::move(store_));
    store_ = std::move(store);
    owner_ = getpid();
  }

 private:
  void Drop(std::shared_ptr<Store> store) {
    if (store && getpid() != owner_) new std::shared_ptr<Store>(std::move(store));
  }
  std::shared_ptr<Store> store_;
  pid_t owner_ = 0;
};

bool KeepsStoreOpen() {
  const char* value = std::getenv(kKeepStoreOpenVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

TaskMgr::TaskMgr(const char* user_name) : user_name_(user_name != nullptr ? user_name : "") {
  if (KeepsStoreOpen()) store_ = KeptStore::Get().Take(user_name_);
  if (store_) return;
  torq::Status s = Store::Open(user_name_, &store_);
  // No store is the ordinary state of a user who never ran a task.
  if (!s.ok() && s.code() != torq::Status::Code::kNotFound) {
    KEL_LOG_ERROR("task store not opened, taken as no tasks: " + s.ToString());
  }
}

// The request is done with the store: its removals commit now, even while
// a caller still holds a handle.
TaskMgr::~TaskMgr() {
  if (!store_) return;
  store_->EndRequest();
  // Only a store that no handle of this request still holds.
  if (KeepsStoreOpen() && store_.use_count() == 1) KeptStore::Get().Keep(std::move(store_));
}

Json::Value TaskMgr::getAllTaskId() const { return getAllTaskId(""); }

Json::Value TaskMgr::getAllTaskId(const char* prefix) const {
  if (!store_) return Json::Value(Json::arrayValue);
  return store_->ListIds(prefix != nullptr ? prefix : "");
}

Task* TaskMgr::getTask(const char* task_id) const {
  TaskRow row;
  if (!store_ || task_id == nullptr || !store_->FindTask(task_id, &row)) return nullptr;
  return new Task(store_, task_id, row.created, row.finished);
}

}  // namespace KEL
