// A module whose one method never returns, with SIGALRM blocked as a module
// might leave it: API "Test.Hang", version 1, method "hang".
#include <signal.h>
#include <unistd.h>

#include "host/api_request.h"
#include "host/module_abi.h"

namespace {

const char kApi[] = "Test.Hang";

void Hang(TORQ::APIRequest*, TORQ::APIResponse*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm, nullptr);
  for (;;) pause();
}

int Allow(const TORQ::APIRequest*) { return 1; }

const TORQAPIMethodRow kMethods[] = {
    {kApi, 1, "hang", Hang},
    {nullptr, 0, nullptr, nullptr},
};

const TORQAPICheckRow kChecks[] = {
    {kApi, 1, "hang", Allow, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() { return kMethods; }
__attribute__((visibility("default"))) const TORQAPICheckRow* GetAPICheckTable() { return kChecks; }
}
