// Several producer processes write one store while a reader lists it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

constexpr int kProducers = 4;
constexpr int kTasksEach = 30;
constexpr int kSteps = 5;

// Every record carries a check value, so a record mixed from two writes
// shows.
Json::Value Record(int producer, int step) {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "start";
  data["version"] = 3;
  data["producer"] = producer;
  data["seq"] = step;
  // Ties the step to the producer: producer 2 at step 3 gives 3 * 7 + 2 = 23. Were seq 4 read
  // beside that check, Consistent would expect 30 and fail.
  data["check"] = step * 7 + producer;
  data["path"] = std::string(200, static_cast<char>('a' + producer));
  return data;
}

bool Consistent(const Json::Value& data) {
  return data.isObject() && data["check"].asInt() == data["seq"].asInt() * 7 + data["producer"].asInt() &&
         data["path"].asString().size() == 200;
}

// 0 when every write of the producer succeeded.
int Produce(const std::string& user, int producer, int start_fd) {
  char go;
  // Used as a starting gate. No byte is ever written; read returns 0 once the last write end of
  // the pipe is closed, and only a negative result is an error.
  if (read(start_fd, &go, 1) < 0) return 20;
  std::unique_ptr<TaskWriter> writer;
  if (!TaskWriter::Open(user, &writer).ok()) return 21;
  for (int t = 0; t < kTasksEach; ++t) {
    std::string id;
    if (!writer->CreateTask("Brackenmoor_", Record(producer, 0), &id).ok()) return 22;
    for (int step = 1; step <= kSteps; ++step) {
      if (!writer->SetProperty(id, "data", Record(producer, step)).ok()) return 23;
      // Steps 1 to 5 give 20, 40, 60, 80 and 100, so the last write leaves the progress at 100.
      if (!writer->SetProgress(id, step * 100.0 / kSteps).ok()) return 24;
    }
    if (!writer->Finish(id).ok()) return 25;
    // Removes tasks 0, 3, 6 and so on to 27, which is 10 of the 30.
    if (t % 3 == 0 && !writer->Remove(id).ok()) return 26;
  }
  return 0;
}

// One listing as the module makes it; counts records that are not whole.
int ListOnce(const std::string& user) {
  TaskMgr mgr(user.c_str());
  int bad = 0;
  for (const Json::Value& id : mgr.getAllTaskId("Brackenmoor_")) {
    std::unique_ptr<Task> task(mgr.getTask(id.asCString()));
    if (!task) continue;  // removed meanwhile
    Json::Value data = task->getProperty("data");
    double progress = task->getDoubleProperty("progress", 0.0);
    // A null record is let pass; only one that is there and fails its check counts as torn.
    if (!data.isNull() && !Consistent(data)) ++bad;
    if (progress < 0 || progress > 100) ++bad;
  }
  return bad;
}

TEST(ConcurrencyTest, ProducersAndAReaderShareOneStore) {
  torq::test::ScopedTaskRoot root;
  torq::test::LogCapture log;
  const std::string user = torq::test::CurrentUserName();
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProducers; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // A child that kept its own write end open would wait at the gate for ever.
      close(start[1]);
      // _exit skips the destructors of the objects copied from the parent, among them the task
      // root that the other processes still use.
      _exit(Produce(user, p, start[0]));
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // all producers start now

  int listings = 0;
  int torn = 0;
  std::vector<int> codes;
  // Each round makes a listing and then collects at most one child without waiting, so the reader
  // keeps listing until the last producer is collected.
  while (codes.size() < children.size()) {
    torn += ListOnce(user);
    ++listings;
    int status = 0;
    pid_t done = waitpid(-1, &status, WNOHANG);
    // A child killed by a signal also yields a code other than 0, for example 137 for signal 9.
    if (done > 0) codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  for (int code : codes) EXPECT_EQ(code, 0);
  EXPECT_EQ(torn, 0) << "over " << listings << " listings";

  TaskMgr mgr(user.c_str());
  Json::Value ids = mgr.getAllTaskId();
  // Rounds up the removed tasks: (30 + 2) / 3 = 10 for each producer, which leaves 4 * (30 - 10) =
  // 80.
  EXPECT_EQ(ids.size(), static_cast<unsigned>(kProducers * (kTasksEach - (kTasksEach + 2) / 3)));
  for (const Json::Value& id : ids) {
    std::unique_ptr<Task> task(mgr.getTask(id.asCString()));
    ASSERT_NE(task, nullptr);
    Json::Value data = task->getProperty("data");
    EXPECT_TRUE(Consistent(data));
    // The writes of one producer to a task follow each other, so anything below the last step
    // means that an older record won.
    EXPECT_EQ(data["seq"].asInt(), kSteps) << "a lost update";
    EXPECT_EQ(task->getDoubleProperty("progress", 0.0), 100.0);
    EXPECT_TRUE(task->isFinished());
  }
  EXPECT_EQ(torq::test::QuerySql(root.StorePath(user), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(torq::test::QuerySql(root.StorePath(user), "PRAGMA foreign_key_check"), "");
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());  // also when listed before the first producer
}

}  // namespace
}  // namespace KEL
