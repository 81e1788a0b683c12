// The address a `serve` process prints at start, as the tests and the bench
// that start one read it.
#ifndef TORQ_TESTSUPPORT_SERVED_URL_H_
#define TORQ_TESTSUPPORT_SERVED_URL_H_

#include <string>

namespace torq {
namespace test {

// Reads "http://HOST:PORT/?token=TOKEN" (a line end may follow); false for
// any other text.
bool ParseServedUrl(const std::string& line, int* port, std::string* token);
// The same for a server started with --login, which prints
// "http://HOST:PORT/" or "https://HOST:PORT/": no token.
bool ParseLoginServerUrl(const std::string& line, int* port, bool* tls);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_SERVED_URL_H_
