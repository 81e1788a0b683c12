// What no single person may take of the server: more than her share of
// connections, or more than a fixed time to send one request's head and
// body. The HTTP library bounds connections silently and times out idle
// ones only; this keeps the count per person (see peer_identity.h), closes
// at once a connection past the person's share, so that one person's
// flood never fills the server, marks those past the total (answered 503),
// and closes a connection whose request is not in by its deadline, however
// steadily it trickles.
#ifndef TORQ_SERVE_CONNECTION_GUARD_H_
#define TORQ_SERVE_CONNECTION_GUARD_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace torq {
namespace host {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  ConnectionGuard(unsigned max_connections, unsigned max_per_peer, std::chrono::milliseconds request_deadline);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // A connection accepted on socket `fd` from `address`, of `person`; its
  // first request starts now. Stays valid until Closed, which must come
  // before the socket is closed.
  Connection* Opened(int fd, const std::string& address, const std::string& person);
  void Closed(Connection* connection);

  // Past the total when it came.
  static bool OverLimit(const Connection* connection);
  static const std::string& Peer(const Connection* connection);    // the address
  static const std::string& Person(const Connection* connection);
  // The request's head and body are in: its deadline no longer runs.
  void RequestReceived(Connection* connection);
  // The reply went out: the next request's deadline runs from now.
  void ReplySent(Connection* connection);

 private:
  void EndOverdue();

  const unsigned max_connections_;
  const unsigned max_per_peer_;
  const std::chrono::milliseconds request_deadline_;
  std::mutex mutex_;
  std::set<Connection*> open_;
  std::map<std::string, unsigned> per_person_;  // within their share
  unsigned counted_ = 0;                        // the sum of per_person_
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_CONNECTION_GUARD_H_
