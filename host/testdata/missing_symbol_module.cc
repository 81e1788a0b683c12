// A test module that exports its method table but not its check table.
#include <json/value.h>

#include "host/api_request.h"
#include "host/module_abi.h"

namespace {

void Entry(TORQ::APIRequest*, TORQ::APIResponse* response) { response->SetError(0, Json::Value()); }

const TORQAPIMethodRow kMethods[] = {
    {"Test.MissingSymbol", 1, "m", Entry},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() { return kMethods; }
