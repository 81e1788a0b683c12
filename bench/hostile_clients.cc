/*
 * Puts a running server under three kinds of connection load and measures how it copes.
 * SlowConnections holds many unfinished requests open, HeaderFlood sends endless header lines from
 * threads while watching the server's memory, and KeepAliveCrowd sends one request on each of many
 * open connections. The first two call Probe alongside the load to see whether ordinary requests
 * still get through in time.
 */
#include "bench/hostile_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testsupport/raw_http.h"

namespace torq_bench {

namespace {

using Clock = std::chrono::steady_clock;
using torq::UniqueFd;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request of `form` on a connection of its own, answered with success
// within `limit`.
void Probe(const ServeProcess& server, const std::string& form, std::chrono::milliseconds limit, Probes* outcome) {
  const Clock::time_point start = Clock::now();
  // Counted before connecting, so a refused connection shows up as asked but not answered. It does
  // not enter the slowest time.
  ++outcome->asked;
  UniqueFd fd = torq::test::ConnectLoopback(server.port());
  if (!fd.valid() || !torq::test::SendText(fd.get(), torq::test::WebApiPost(server.port(), server.token(), form, true))) {
    return;
  }
  const std::string reply = torq::test::ReceiveUntil(fd.get(), limit, "{\"success\":true");
  const double ms = MillisecondsSince(start);
  outcome->slowest_ms = std::max(outcome->slowest_ms, ms);
  // The time includes connecting and sending, so a successful reply can still miss the limit.
  if (reply.find("{\"success\":true") != std::string::npos && ms <= limit.count()) ++outcome->answered;
}

// Ends after a complete header line but without the blank line that closes the head, so the
// request stays unfinished.
std::string PartialHead(const ServeProcess& server) {
  return "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

// A reply whose head and whole body (by Content-Length) are in.
bool IsWholeReply(const std::string& text) {
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const size_t length_at = text.find("Content-Length: ");
  // Without a Content-Length in the head, the reply counts as whole once the head is in. A match
  // beyond the head belongs to the body and is ignored.
  if (length_at == std::string::npos || length_at > head_end) return true;
  // 16 is the length of "Content-Length: ". With the head ending at 100 and a length of 20, the
  // text must hold 124 bytes, 4 of them for the blank line.
  const size_t length = std::strtoul(text.c_str() + length_at + 16, nullptr, 10);
  return text.size() >= head_end + 4 + length;
}

// What the socket holds now, without waiting; "<closed>" or "<reset>" is
// appended when the peer has gone.
std::string ReadReady(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads until the socket is empty, so one call can take in several buffers. MSG_DONTWAIT keeps
    // it from blocking on an open but silent connection.
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return text + "<closed>";
    return errno == EAGAIN || errno == EWOULDBLOCK ? text : text + "<reset>";
  }
}

}  // namespace

torq::Status SlowConnections(const ServeProcess& server, const std::string& form, int connections,
                             std::chrono::seconds interval, std::chrono::seconds hold, int probes,
                             std::chrono::milliseconds limit, Probes* outcome, int* still_open) {
  std::vector<UniqueFd> slow;
  for (int i = 0; i < connections; ++i) {
    slow.push_back(torq::test::ConnectLoopback(server.port()));
    if (!slow.back().valid() || !torq::test::SendText(slow.back().get(), PartialHead(server))) {
      return torq::Status::IOError("slow connection " + std::to_string(i) + " was not taken");
    }
  }
  const Clock::time_point start = Clock::now();
  // The max avoids a division by zero. A hold of 60 seconds with 10 probes gives one every 6
  // seconds, the first after 3.
  const auto probe_every = hold / std::max(probes, 1);
  Clock::time_point next_byte = start + interval, next_probe = start + probe_every / 2;
  while (Clock::now() - start < hold) {
    if (Clock::now() >= next_byte) {
      // Each byte extends the unfinished header line. The result is not looked at, because the
      // server may have closed the connection by now, and the count at the end shows that.
      for (UniqueFd& fd : slow) torq::test::SendText(fd.get(), "X");
      next_byte += interval;
    }
    // Compares against the running total in outcome, so the caller has to pass one that starts at
    // zero.
    if (Clock::now() >= next_probe && outcome->asked < probes) {
      Probe(server, form, limit, outcome);
      next_probe += probe_every;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *still_open = 0;
  for (UniqueFd& fd : slow) {
    // Empty means that nothing arrived and the peer is still there. A connection on which the
    // server sent a reply is not counted, even if it was left open.
    if (ReadReady(fd.get()).empty()) ++*still_open;
  }
  return torq::Status::OK();
}

torq::Status HeaderFlood(const ServeProcess& server, const std::string& form, int connections, long lines,
                         long* peak_kib, long* after_kib, Probes* outcome) {
  // Counts the threads still sending. They hold a reference to it, so they must be joined before
  // this function returns.
  std::atomic<int> flooding{connections};
  std::vector<std::thread> flooders;
  for (int i = 0; i < connections; ++i) {
    flooders.emplace_back([&server, &flooding, lines] {
      UniqueFd fd = torq::test::ConnectLoopback(server.port());
      std::string chunk;
      for (int line = 0; line < 1000; ++line) chunk += "X-" + std::to_string(line) + ": v\r\n";
      bool open = fd.valid() && torq::test::SendText(fd.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      // Lines go out a thousand at a time, so 2500 become 3000. No blank line follows, so the head
      // never ends, and a thread stops at its first failed send.
      for (long sent = 0; open && sent < lines; sent += 1000) open = torq::test::SendText(fd.get(), chunk);
      --flooding;
    });
  }
  *peak_kib = 0;
  while (flooding > 0) {
    *peak_kib = std::max(*peak_kib, torq::test::ResidentKiB(server.pid()));
    // Runs on the sampling thread, so no memory sample is taken while a probe waits. At most five
    // are made, and those not reached during the flood follow after it.
    if (outcome->asked < 5) Probe(server, form, std::chrono::milliseconds(1000), outcome);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& flooder : flooders) flooder.join();
  // Gives the server half a second to release memory before the final reading, which also counts
  // towards the peak.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  *after_kib = torq::test::ResidentKiB(server.pid());
  *peak_kib = std::max(*peak_kib, *after_kib);
  while (outcome->asked < 5) Probe(server, form, std::chrono::milliseconds(1000), outcome);
  return torq::Status::OK();
}

torq::Status KeepAliveCrowd(const ServeProcess& server, const std::string& form, int clients, int* answered,
                            double* slowest_ms) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(torq::test::ConnectLoopback(server.port()));
    if (!fds.back().valid()) return torq::Status::IOError("client " + std::to_string(i) + " could not connect");
  }
  const std::string request = torq::test::WebApiPost(server.port(), server.token(), form);
  // One clock serves all clients, so the slowest time runs from before the first send to the last
  // successful reply.
  const Clock::time_point start = Clock::now();
  for (UniqueFd& fd : fds) torq::test::SendText(fd.get(), request);
  std::vector<std::string> replies(fds.size());
  std::vector<bool> done(fds.size(), false);
  *answered = 0;
  *slowest_ms = 0;
  const Clock::time_point deadline = start + std::chrono::seconds(30);
  while (*answered < clients && Clock::now() < deadline) {
    // Rebuilt on every pass from the unfinished clients, so positions here differ from those in
    // fds, and `which` maps them back.
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      waiting.push_back({fds[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    // The 100 ms timeout lets the loop check its deadline when no reply comes.
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const size_t i = which[k];
      replies[i] += ReadReady(fds[i].get());
      // The '<' finds the marks that ReadReady appends for a closed or reset connection. Without
      // this test such a client would stay in the set, and poll would report it at once on every
      // pass.
      if (!IsWholeReply(replies[i]) && replies[i].find('<') == std::string::npos) continue;
      done[i] = true;
      // A finished client without success is no longer polled, but it adds nothing to answered.
      if (replies[i].find("{\"success\":true") == std::string::npos) continue;
      ++*answered;
      *slowest_ms = std::max(*slowest_ms, MillisecondsSince(start));
    }
  }
  return torq::Status::OK();
}

}  // namespace torq_bench
