/*
 * Hands its arguments to RunStoreWatch, whose result is the exit status.
 */
#include <string>
#include <vector>

#include "serve/store_watch.h"

int main(int argc, char** argv) {
  return torq::host::RunStoreWatch(std::vector<std::string>(argv + 1, argv + argc));
}
