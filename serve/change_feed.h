// The server's event streams (`GET /events`): each tells its panel when
// the user's task store or history committed, so that the panel asks for
// data only then. One watch process per user with open streams
// (`torq-store-watch`, running as that user: a worker of hers, started as
// every worker is, that became the watch) reports the commits; one
// thread of the server reads every watch, sends each change to the user's
// streams, a comment to every stream now and then (so that proxies keep
// it), and ends the streams whose session is over.
#ifndef TORQ_SERVE_CHANGE_FEED_H_
#define TORQ_SERVE_CHANGE_FEED_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "serve/worker_launcher.h"

namespace torq {
namespace host {

struct FeedLimits {
  size_t streams_per_session = 4;
  size_t streams_per_user = 16;
  size_t max_streams = 1024;                      // of all users
  std::chrono::milliseconds keepalive{25000};     // a comment this often; the session's check too
  std::chrono::milliseconds retry{5000};          // the client's wait before it connects again
  std::chrono::milliseconds watch_restart{2000};  // before a watch that ended starts again
};

// What is due to one client, read by the HTTP library as it can send:
// first a change once the user's watch is on, then one for each commit.
// Holds at most one change and one comment, however slow the client.
class EventStream {
 public:
  // The text of a change.
  static constexpr char kChange[] = "event: change\ndata: store\n\n";

  EventStream(std::string user, std::string session, std::function<bool()> live, std::function<void()> resume,
              std::chrono::milliseconds retry);

  // Up to `size` bytes of what is due. When nothing is, `*ended` tells
  // whether the stream is over; if not, `suspend` is called (under the
  // stream's lock) and the next thing due calls `resume`.
  size_t Read(char* buffer, size_t size, bool* ended, const std::function<void()>& suspend);

  const std::string& user() const { return user_; }
  const std::string& session() const { return session_; }

 private:
  friend class ChangeFeed;
  // kGone: the connection went, so nothing may wake it any more.
  enum class Due { kChange, kComment, kEnd, kGone };
  void Post(Due due);
  // Whether the session still stands.
  bool Live() const { return live_(); }

  const std::string user_;
  const std::string session_;
  const std::function<bool()> live_;
  std::mutex mutex_;
  std::function<void()> resume_;  // dropped once the stream ends
  std::string due_;
  bool change_due_ = false;
  bool suspended_ = false;
  bool ended_ = false;
};

class ChangeFeed {
 public:
  // `launcher` (which outlives the feed) starts the users' watches.
  ChangeFeed(WorkerLauncher* launcher, FeedLimits limits);
  // Ends every stream and watch.
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // A new stream of `user`'s changes, for the session `session` ("" for
  // the API token), which stands while `live` says so; `resume` wakes the
  // client's connection. Null when a limit is reached or the feed ended.
  std::shared_ptr<EventStream> Open(const std::string& user, const std::string& session,
                                    std::function<bool()> live, std::function<void()> resume);
  // The client's connection went.
  void Close(const std::shared_ptr<EventStream>& stream);
  // Ends every stream now, and refuses new ones: the server stops.
  void EndAll();

  // The users whose store is watched now, from the watch's first word on.
  size_t watched_users();

 private:
  struct Watch;
  struct UserFeed {
    std::vector<std::shared_ptr<EventStream>> streams;
    std::unique_ptr<Watch> watch;
    std::chrono::steady_clock::time_point start_after;
  };

  void Run();
  // Called and returns with the lock held; launches without it.
  void StartMissingWatches(std::unique_lock<std::mutex>* lock);
  // Reads what the user's watch said and tells her streams; a watch that
  // ended goes, to start again after a while.
  void ReadWatch(UserFeed* feed);
  void SendKeepalives();
  void Wake();

  WorkerLauncher* const launcher_;
  const FeedLimits limits_;
  std::mutex mutex_;
  std::map<std::string, UserFeed> users_;
  size_t streams_ = 0;
  bool ending_ = false;
  torq::UniqueFd wake_;  // an eventfd: the set of watches or streams changed
  std::thread thread_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_CHANGE_FEED_H_
