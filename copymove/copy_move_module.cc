// The copy and move module's boundary with the web API host: its two
// exported tables, the functions that hand them out and the check function.
// Each method row names its own handler method.
#include "copymove/copy_move_handler.h"
#include "module/module_exports.h"
#include "webapi/method_table.h"

namespace {

using Brackenmoor::CopyMoveHandler;
using Brackenmoor::AcceptRequest;
using Brackenmoor::MethodEntry;

constexpr const char kApiName[] = "TORQ.Brackenmoor.CopyMove";

}  // namespace

extern "C" {

const TORQAPIMethodRow gTable[] = {
    {kApiName, 1, "start", MethodEntry<CopyMoveHandler, &CopyMoveHandler::StartHandler>},
    {kApiName, 1, "retry", MethodEntry<CopyMoveHandler, &CopyMoveHandler::RetryHandler>},
    {kApiName, 1, "browse", MethodEntry<CopyMoveHandler, &CopyMoveHandler::BrowseHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TORQAPICheckRow gCheckTable[] = {
    {kApiName, 1, "start", AcceptRequest, 0, 0},
    {kApiName, 1, "retry", AcceptRequest, 0, 0},
    {kApiName, 1, "browse", AcceptRequest, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const TORQAPIMethodRow* GetAPITable() { return gTable; }

const TORQAPICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
