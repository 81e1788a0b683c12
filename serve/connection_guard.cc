/*
 * Keeps a record for each open connection and counts them per person and in total, under one
 * mutex. Opened decides at once whether a connection is shut down, marked as past the total or
 * simply counted, and Closed gives its place back. A watcher thread goes through the open records
 * and shuts down those whose request is overdue.
 */
#include "serve/connection_guard.h"

#include <sys/socket.h>

#include <string>

#include "common/log_line.h"

namespace torq {
namespace host {

struct ConnectionGuard::Connection {
  int fd;
  std::string peer;
  std::string person;
  // Set once in Opened and not changed after, as are the peer and person, so the static getters
  // read them without the lock.
  bool over_limit;
  bool counted;  // in the person's share
  bool receiving = true;  // a request head or body is due
  // The socket has been shut down here already; the watcher then leaves it alone until Closed.
  bool ended = false;
  Clock::time_point request_start;
};

ConnectionGuard::ConnectionGuard(unsigned max_connections, unsigned max_per_peer,
                                 std::chrono::milliseconds request_deadline)
    : max_connections_(max_connections), max_per_peer_(max_per_peer), request_deadline_(request_deadline) {
  // Started in the body, when the members that the thread uses are initialized.
  watcher_ = std::thread([this] { EndOverdue(); });
}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The watcher walks open_, so it must have finished before the records are deleted.
  watcher_.join();
  for (Connection* connection : open_) delete connection;
}

ConnectionGuard::Connection* ConnectionGuard::Opened(int fd, const std::string& address, const std::string& person) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* connection = new Connection{fd, address, person, false, false, true, false, Clock::now()};
  unsigned& held = per_person_[person];
  // A connection past the share takes no place in either count, but still gets a record, so the
  // caller must pass it to Closed like the others.
  if (held >= max_per_peer_) {
    connection->ended = true;
    shutdown(fd, SHUT_RDWR);
  } else {
    ++held;
    connection->counted = true;
    // Compares the count before this connection: with a total of 2, the third sees 2 and is
    // marked. It is counted all the same.
    connection->over_limit = counted_++ >= max_connections_;
  }
  open_.insert(connection);
  return connection;
}

void ConnectionGuard::Closed(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pointer no longer in the set is ignored without being dereferenced.
  if (open_.erase(connection) == 0) return;
  const auto person = per_person_.find(connection->person);
  if (connection->counted) {
    --counted_;
    // Removing the entry at zero keeps the map from growing with everyone who ever connected.
    if (person != per_person_.end() && --person->second == 0) per_person_.erase(person);
  }
  delete connection;
}

bool ConnectionGuard::OverLimit(const Connection* connection) { return connection->over_limit; }

const std::string& ConnectionGuard::Peer(const Connection* connection) { return connection->peer; }

const std::string& ConnectionGuard::Person(const Connection* connection) { return connection->person; }

void ConnectionGuard::RequestReceived(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->receiving = false;
}

void ConnectionGuard::ReplySent(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->receiving = true;
}

// Shutting the socket down makes the server library see the end of the
// connection and close it in its own time; the descriptor stays its own,
// and the lock keeps it open while this looks at it.
void ConnectionGuard::EndOverdue() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The wait releases the lock, and its length bounds how late an overdue request is noticed,
    // about 200 ms.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    const Clock::time_point now = Clock::now();
    for (Connection* connection : open_) {
      if (!connection->receiving || connection->ended || now - connection->request_start < request_deadline_) continue;
      connection->ended = true;
      shutdown(connection->fd, SHUT_RDWR);
      torq::LogLine(torq::LogPriority::kWarning, "torq-webapi: a request from " + connection->peer + " was not in within " +
                                                     std::to_string(request_deadline_.count()) +
                                                     " ms: connection closed");
    }
  }
}

}  // namespace host
}  // namespace torq
