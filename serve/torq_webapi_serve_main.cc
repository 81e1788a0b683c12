// torq-webapi-serve: the HTTP side of the host, started by `torq-webapi
// serve`. Each request runs in a child `torq-webapi run-request`.
#include <string>
#include <vector>

#include "serve/serve.h"

int main(int argc, char** argv) {
  return torq::host::ServeCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
