// The floor of `serve`: API "TORQ.Bench.Noop" version 1, method "noop",
// which answers success with null at once. Loaded only from the bench's own
// module directory.
#include <json/value.h>

#include "host/api_request.h"
#include "host/module_abi.h"

namespace {

const char kApi[] = "TORQ.Bench.Noop";

void Entry(TORQ::APIRequest*, TORQ::APIResponse* response) { response->SetError(0, Json::Value()); }

int Allow(const TORQ::APIRequest*) { return 1; }

const TORQAPIMethodRow kMethods[] = {{kApi, 1, "noop", Entry}, {nullptr, 0, nullptr, nullptr}};
const TORQAPICheckRow kChecks[] = {{kApi, 1, "noop", Allow, 0, 0}, {nullptr, 0, nullptr, nullptr, 0, 0}};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() { return kMethods; }
__attribute__((visibility("default"))) const TORQAPICheckRow* GetAPICheckTable() { return kChecks; }
}
