// The event streams' feed with the real store watch in a worker of the
// current user.
#include "serve/change_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "liveness/zorva_proc.h"
#include "taskstore/task_writer.h"
#include "testsupport/sleeping_child.h"
#include "testsupport/task_store.h"
#include "testsupport/test_user.h"
#include "testsupport/wait.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// One client: counts the wake-ups of its stream, reads what is due.
class Client {
 public:
  // The stream calls this while it holds its own lock, so it may only count and notify: reading
  // the stream from here would lock that mutex twice.
  std::function<void()> Resume() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++resumed_;
      changed_.notify_all();
    };
  }

  // What is due now; `*ended` once the stream is over.
  std::string Drain(EventStream* stream, bool* ended) {
    std::string text;
    char buffer[64];
    for (;;) {
      // The suspend callback can be empty because Read itself marks the stream suspended. The
      // final read of 0 bytes is thus what arms the next wake-up, unless it set `*ended`.
      const size_t n = stream->Read(buffer, sizeof(buffer), ended, [] {});
      if (n == 0) return text;
      text.append(buffer, n);
    }
  }

  // Waits for a wake-up after the `seen`-th one, then reads.
  std::string Next(EventStream* stream, int* seen, bool* ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Comparing counts lets a wake-up that came before this wait satisfy it at once, and several
    // since the last call are taken as one.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return resumed_ > *seen; }))
        << "no wake-up";
    *seen = resumed_;
    // Let go before reading: Read takes the stream's lock, and the feed's thread takes the two
    // locks in the other order, stream first and then client, so holding both here could deadlock.
    lock.unlock();
    return Drain(stream, ended);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int resumed_ = 0;
};

// Each test keeps its feed as a local of its body, so the feed's thread has been joined before
// `launcher_`, which the feed uses, is destroyed.
class ChangeFeedTest : public ::testing::Test {
 protected:
  // Watches run in the users' workers, as the server starts them.
  std::unique_ptr<WorkerLauncher> launcher_ = ChildWorkerLauncher(TORQ_WEBAPI_BIN, "/nonexistent");

  // Until the user's watch has spoken; false after a long wait.
  static bool WatchReady(ChangeFeed* feed) {
    return torq::test::WaitUntil([feed] { return feed->watched_users() > 0; });
  }

  torq::test::ScopedTaskRoot root_;
  std::string user_ = torq::test::CurrentUserName();
};

TEST_F(ChangeFeedTest, EachCommitReachesTheUsersStreamsAndTheWatchEndsWithThem) {
  std::unique_ptr<KEL::TaskWriter> writer;
  ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer).ok());
  std::string id;
  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
  ChangeFeed feed(launcher_.get(), FeedLimits());
  Client first, second;
  auto one = feed.Open(user_, "a", [] { return true; }, first.Resume());
  auto two = feed.Open(user_, "b", [] { return true; }, second.Resume());
  ASSERT_TRUE(one && two);
  // The feed marks a watch ready and posts the first change under one hold of its lock, so once
  // this returns both streams have that change due. Without the wait the drain below might find
  // the retry line alone.
  ASSERT_TRUE(WatchReady(&feed));
  bool ended = false;
  const std::string start = first.Drain(one.get(), &ended);
  EXPECT_EQ(std::string("retry: 5000\n\n") + EventStream::kChange, start) << "a panel asks at once";
  // The second stream must be emptied too: a change still due would absorb the next one, and a
  // stream that is not suspended gets no wake-up.
  second.Drain(two.get(), &ended);
  EXPECT_FALSE(ended);

  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", &id).ok());
  // Zero is right although both streams were read: nothing resumes a stream before a read has
  // found it empty. The commit above brings each count to 1.
  int seen_first = 0, seen_second = 0;
  EXPECT_EQ(EventStream::kChange, first.Next(one.get(), &seen_first, &ended));
  EXPECT_EQ(EventStream::kChange, second.Next(two.get(), &seen_second, &ended));
  ASSERT_TRUE(writer->SetProgress(id, 0.25).ok());
  EXPECT_EQ(EventStream::kChange, first.Next(one.get(), &seen_first, &ended));
  EXPECT_EQ(1u, feed.watched_users()) << "one watch for the user, however many streams";

  feed.Close(one);
  // The last stream of the user takes the watch with it inside Close, so the count below is 0 at
  // once, with no waiting.
  feed.Close(two);
  EXPECT_EQ(0u, feed.watched_users());
}

// A worker killed commits nothing: its end is told all the same.
TEST_F(ChangeFeedTest, TheEndOfARunningTasksWorkerIsTold) {
  torq::test::SleepingChild worker;
  ASSERT_GT(worker.pid(), 0);
  uint64_t start_time = 0;
  ASSERT_TRUE(ReadProcStartTime(worker.pid(), &start_time));
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["pid"] = static_cast<int>(worker.pid());
  data["pid_start"] = static_cast<Json::UInt64>(start_time);
  std::unique_ptr<KEL::TaskWriter> writer;
  ASSERT_TRUE(KEL::TaskWriter::Open(user_, &writer).ok());
  std::string id;
  ASSERT_TRUE(writer->CreateTask("Brackenmoor_", data, &id).ok());
  ChangeFeed feed(launcher_.get(), FeedLimits());
  Client client;
  auto stream = feed.Open(user_, "a", [] { return true; }, client.Resume());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WatchReady(&feed));
  bool ended = false;
  // Takes away the retry line and the first change and leaves the stream suspended, so that the
  // change expected below is a new one.
  client.Drain(stream.get(), &ended);
  int seen = 0;
  worker.Stop();
  EXPECT_EQ(EventStream::kChange, client.Next(stream.get(), &seen, &ended));
  feed.Close(stream);
}

// Open only counts streams and leaves the launching to the feed's thread, so the other users here
// need no working watch. Each refusal is set up so that a single limit can cause it.
TEST_F(ChangeFeedTest, StreamsAreBoundedPerSessionUserAndServer) {
  FeedLimits limits;
  limits.streams_per_session = 2;
  limits.streams_per_user = 3;
  limits.max_streams = 4;
  ChangeFeed feed(launcher_.get(), limits);
  Client client;
  auto open = [&](const std::string& user, const std::string& session) {
    return feed.Open(user, session, [] { return true; }, client.Resume());
  };
  auto a1 = open(user_, "a"), a2 = open(user_, "a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(open(user_, "a")) << "past the session's share";
  auto b1 = open(user_, "b");
  ASSERT_TRUE(b1);
  // Session "c" has no stream yet and the server has 3 of 4, so only the user's 3 of 3 refuses
  // this one.
  EXPECT_FALSE(open(user_, "c")) << "past the user's share";
  auto other = open("nobody", "d");
  ASSERT_TRUE(other);
  // This user has no stream at all; the 4 of 4 open on the server refuse it.
  EXPECT_FALSE(open("daemon", "e")) << "past the server's";
  feed.Close(a1);
  EXPECT_TRUE(open("daemon", "e")) << "a closed stream frees its place";
}

// A comment keeps a quiet stream open; once its session is over, the
// stream ends at the next one.
TEST_F(ChangeFeedTest, QuietStreamsGetCommentsAndEndWithTheirSession) {
  FeedLimits limits;
  limits.keepalive = std::chrono::milliseconds(50);
  ChangeFeed feed(launcher_.get(), limits);
  // Atomic because the feed's thread calls the `live` function at each keepalive while the test
  // changes the value.
  std::atomic<bool> live(true);
  Client client;
  auto stream = feed.Open(user_, "a", [&live] { return live.load(); }, client.Resume());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WatchReady(&feed));
  bool ended = false;
  client.Drain(stream.get(), &ended);
  int seen = 0;
  // However many keepalives pass before the read, one comment is due at most, as a comment is
  // added only when nothing else waits.
  EXPECT_EQ(":\n\n", client.Next(stream.get(), &seen, &ended));
  live = false;
  std::string rest;
  while (!ended) rest += client.Next(stream.get(), &seen, &ended);
  // A keepalive may have come between the last read and the change of `live`; its comment is still
  // delivered, since a stream reports its end only when nothing is left to read.
  EXPECT_TRUE(rest.empty() || rest == ":\n\n") << rest;
  // `live` and `client` were declared after the feed and are destroyed before it, so the stream
  // has to leave the feed first, or a keepalive could call into them.
  feed.Close(stream);
}

}  // namespace
}  // namespace host
}  // namespace torq
