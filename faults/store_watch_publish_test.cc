// A writer writes its commit to the log first and publishes it in the
// wal-index after; the publishing is a store to shared memory that wakes no
// one. The store watch is run while a writer is held between the two.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "faults/sqlite_faults.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "taskstore/task_writer.h"
#include "testsupport/proc_view.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"
#include "testsupport/wait.h"

namespace torq {
namespace faults {
namespace {

// Holds the writer that writes the log frame of a commit, after that frame
// is written whole, until released.
class CommitHold {
 public:
  CommitHold() {
    SetAfterLogWrite([this](const void* data, int amount) { AfterLogWrite(data, amount); });
  }
  ~CommitHold() {
    Release();
    SetAfterLogWrite(nullptr);
  }

  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // A frame is its 24-byte header, then its page; a commit's header carries
  // the database's size in pages, every other one 0.
  void AfterLogWrite(const void* data, int amount) {
    constexpr int kFrameHeaderBytes = 24;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (amount == kFrameHeaderBytes) {
      commit_frame_ = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
      return;
    }
    if (!commit_frame_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  bool commit_frame_ = false;  // the writer's thread alone
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

long VoluntarySwitches(pid_t pid) {
  const std::string field = test::StatusField(pid, "voluntary_ctxt_switches");
  return field.empty() ? -1 : std::stol(field);
}

TEST(StoreWatchPublishTest, ACommitPublishedAfterTheWatchLookedIsStillTold) {
  InstallSqliteFaults();  // its file calls are where the writer is held
  test::ScopedTaskRoot root;
  const std::string user = test::CurrentUserName();
  std::unique_ptr<KEL::TaskWriter> writer;
  ASSERT_TRUE(KEL::TaskWriter::Open(user, &writer).ok());
  std::string id;
  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());

  int channel[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel));
  UniqueFd ours(channel[0]), theirs(channel[1]);
  SpawnOptions options;
  options.Dup(theirs.get(), STDIN_FILENO).Dup(theirs.get(), host::kChildReplyFd).CloseFrom(host::kChildReplyFd + 1);
  ChildProcess watch;
  ASSERT_TRUE(Spawn({TORQ_STORE_WATCH_BIN, "--user", user}, options, &watch).ok());
  theirs.Reset();
  std::string frame;
  ASSERT_TRUE(host::ReadFrame(ours.get(), 64, &frame).ok()) << "the watch's start";
  ASSERT_TRUE(test::WaitUntil([&] { return test::SleepsInPoll(watch.pid()); }));
  const long idle_switches = VoluntarySwitches(watch.pid());

  CommitHold hold;
  std::thread progress([&] { EXPECT_TRUE(writer->SetProgress(id, 0.5).ok()); });
  ASSERT_TRUE(hold.WaitHeld());
  // The log's write woke the watch; it has looked, found nothing published,
  // and sleeps again.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return VoluntarySwitches(watch.pid()) > idle_switches && test::SleepsInPoll(watch.pid()); }));
  hold.Release();
  progress.join();

  pollfd told = {ours.get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&told, 1, 20000)) << "the published commit was never told";
  EXPECT_TRUE(host::ReadFrame(ours.get(), 64, &frame).ok());
  ours.Reset();  // the end of its input ends the watch
  int status = 0;
  EXPECT_TRUE(watch.Wait(&status).ok());
}

}  // namespace
}  // namespace faults
}  // namespace torq
