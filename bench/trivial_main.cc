// The process floor of `torq-webapi call`: a static program that prints a
// reply line and exits, so that only starting a process is left to time.
#include <cstdio>

int main() {
  std::fputs("{\"success\":true,\"data\":null}\n", stdout);
  return 0;
}
