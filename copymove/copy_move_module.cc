// The copy and move module's boundary with the web API host: its two
// exported tables, each row with its own entry and check function.
#include "copymove/copy_move_handler.h"
#include "module/module_exports.h"

namespace {

constexpr const char kApiName[] = "TORQ.Brackenmoor.CopyMove";

void Serve(TORQ::APIRequest* request, TORQ::APIResponse* response, Brackenmoor::CopyMoveHandler::Method method) {
  Brackenmoor::CopyMoveHandler handler(request, response, method, Brackenmoor::CopyProgramBesideModule());
  handler.Run();
}

void StartEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Serve(request, response, &Brackenmoor::CopyMoveHandler::StartHandler);
}

void RetryEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Serve(request, response, &Brackenmoor::CopyMoveHandler::RetryHandler);
}

void BrowseEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Serve(request, response, &Brackenmoor::CopyMoveHandler::BrowseHandler);
}

int CheckStartV1(const TORQ::APIRequest*) { return 1; }
int CheckRetryV1(const TORQ::APIRequest*) { return 1; }
int CheckBrowseV1(const TORQ::APIRequest*) { return 1; }

}  // namespace

extern "C" {

const TORQAPIMethodRow gTable[] = {
    {kApiName, 1, "start", StartEntry},
    {kApiName, 1, "retry", RetryEntry},
    {kApiName, 1, "browse", BrowseEntry},
    {nullptr, 0, nullptr, nullptr},
};

const TORQAPICheckRow gCheckTable[] = {
    {kApiName, 1, "start", CheckStartV1, 0, 0},
    {kApiName, 1, "retry", CheckRetryV1, 0, 0},
    {kApiName, 1, "browse", CheckBrowseV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const TORQAPIMethodRow* GetAPITable() { return gTable; }

const TORQAPICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
