/*
 * Runs the watch against a temporary store root, opening it before any store exists and then
 * letting producers, readers and the history touch the directory. The one test is a single
 * sequence: each call of Changed uses up what came before it, so its steps depend on their order.
 */
#include "taskstore/change_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include "taskstore/history.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"

namespace KEL {
namespace {

bool Readable(int fd) {
  // A timeout of 0 only looks and never waits.
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class StoreChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(user_.empty());
    ASSERT_TRUE(StoreChangeWatch::Open(user_, &watch_).ok());
  }

  std::unique_ptr<TaskWriter> Writer() {
    std::unique_ptr<TaskWriter> writer;
    EXPECT_TRUE(TaskWriter::Open(user_, &writer).ok());
    return writer;
  }

  torq::test::ScopedTaskRoot root_;
  std::string user_ = torq::test::CurrentUserName();
  std::unique_ptr<StoreChangeWatch> watch_;
};

// Commits of producers and of the history count; a listing that changes
// nothing, with the checkpoint of its close, does not, nor does a look.
TEST_F(StoreChangeWatchTest, TellsCommitsFromReadsAndCheckpoints) {
  EXPECT_EQ(-1, watch_->fd()) << "no store directory yet";
  EXPECT_FALSE(watch_->Changed());
  std::string id;
  ASSERT_TRUE(Writer()->CreateTask("Brackenmoor_", &id).ok());
  EXPECT_TRUE(watch_->Changed()) << "the store appeared";
  ASSERT_NE(-1, watch_->fd());
  // Nothing happened since the call above, so the versions it stored must still match.
  EXPECT_FALSE(watch_->Changed());

  ASSERT_TRUE(Writer()->SetProgress(id, 0.5).ok());
  EXPECT_TRUE(Readable(watch_->fd()));
  EXPECT_TRUE(watch_->Changed());
  EXPECT_FALSE(Readable(watch_->fd())) << "the wake-up was read";

  // Each round opens the store, lists its one task and closes it again. This may touch files in
  // the directory, but no data is committed, so data_version stays put.
  for (int i = 0; i < 3; ++i) {
    TaskMgr store(user_.c_str());
    EXPECT_EQ(1u, store.getAllTaskId().size());
  }
  EXPECT_FALSE(watch_->Changed()) << "reads are no change";

  std::unique_ptr<History> history;
  ASSERT_TRUE(History::OpenOrCreate(user_, &history).ok());
  FinishedTaskRecord record;
  record.task_id = id;
  // Goes to the second database of the watch, whose commits must count like those of the task
  // store.
  ASSERT_TRUE(history->Keep({record}).ok());
  EXPECT_TRUE(watch_->Changed()) << "the history committed";
  EXPECT_FALSE(watch_->Changed());
}

}  // namespace
}  // namespace KEL
