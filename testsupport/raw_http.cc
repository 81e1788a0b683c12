/*
 * Opens loopback connections and moves bytes over them without parsing any HTTP, so a caller can
 * split, pipeline or spoil requests at will. Failures come back as values: an invalid descriptor,
 * false, a marker in the text, or -1.
 */
#include "testsupport/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

namespace torq {
namespace test {

UniqueFd ConnectLoopback(int port, const std::string& source) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && !source.empty()) {
    // The port stays 0, so the kernel picks the source port; only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      return UniqueFd();
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  const int on = 1;
  // Otherwise small pieces sent one after another could be held back and merged before they leave.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

bool SendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

int Occurrences(const std::string& text, const std::string& wanted) {
  int seen = 0;
  // The search moves on by one byte, so overlapping matches count: "aa" is seen twice in "aaa".
  for (size_t at = text.find(wanted); !wanted.empty() && at != std::string::npos; at = text.find(wanted, at + 1)) {
    ++seen;
  }
  return seen;
}

}  // namespace

std::string ReceiveUntil(int fd, std::chrono::steady_clock::duration limit, const std::string& wanted, int times) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    // The whole text is counted again each round, which finds a match split over two reads. What
    // follows the last match in the same read is returned too.
    if (!wanted.empty() && Occurrences(text, wanted) >= times) return text;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return text;
    pollfd p = {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return text + (n == 0 ? "<closed>" : "<reset>");
    text.append(buffer, static_cast<size_t>(n));
  }
}

// `form` must be url-encoded already; Content-Length is its size in bytes.
std::string WebApiPost(int port, const std::string& token, const std::string& form, bool close) {
  return "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + form;
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  // Read word by word, "VmRSS:    5124 kB" gives 5124. A process without that line, such as a
  // zombie, gives -1.
  while (in >> word) {
    if (word != "VmRSS:") continue;
    long kib = -1;
    in >> kib;
    return kib;
  }
  return -1;
}

}  // namespace test
}  // namespace torq
