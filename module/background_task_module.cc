// The module's boundary with the web API host: the two exported tables, the
// functions that hand them out, the entry function and the check functions.
#include "background/background_handler.h"
#include "module/module_exports.h"

namespace {

constexpr const char kApiName[] = "TORQ.Brackenmoor.BackgroundTask";

// Serves all the rows of gTable: the row's version and method are not passed separately, so the
// handler has only the request to tell calls apart. An exception from Run passes on to the caller,
// after the handler is destroyed.
void BackgroundTaskEntry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Brackenmoor::BrackenmoorBackgroundHandler handler(request, response);
  handler.Run();
}

// The checks accept without reading their argument, so a null request passes too.
int CheckListV1(const TORQ::APIRequest*) { return 1; }
int CheckClearFinishedV1(const TORQ::APIRequest*) { return 1; }
int CheckListV2(const TORQ::APIRequest*) { return 1; }
int CheckClearFinishedV2(const TORQ::APIRequest*) { return 1; }
int CheckListV3(const TORQ::APIRequest*) { return 1; }
int CheckClearFinishedV3(const TORQ::APIRequest*) { return 1; }

}  // namespace

using Brackenmoor::kMethodClearFinished;
using Brackenmoor::kMethodList;

extern "C" {

// The extern declaration in the header gives this const array external linkage; without it the
// name would stay local to this file. Readers stop at the row whose api is null, so that row must
// stay last.
const TORQAPIMethodRow gTable[] = {
    {kApiName, 1, kMethodList, BackgroundTaskEntry},
    {kApiName, 1, kMethodClearFinished, BackgroundTaskEntry},
    {kApiName, 2, kMethodList, BackgroundTaskEntry},
    {kApiName, 2, kMethodClearFinished, BackgroundTaskEntry},
    {kApiName, 3, kMethodList, BackgroundTaskEntry},
    {kApiName, 3, kMethodClearFinished, BackgroundTaskEntry},
    {nullptr, 0, nullptr, nullptr},
};

// Holds the same version and method pairs as gTable, but with the newest version first.
const TORQAPICheckRow gCheckTable[] = {
    {kApiName, 3, kMethodList, CheckListV3, 0, 0},
    {kApiName, 3, kMethodClearFinished, CheckClearFinishedV3, 0, 0},
    {kApiName, 2, kMethodList, CheckListV2, 0, 0},
    {kApiName, 2, kMethodClearFinished, CheckClearFinishedV2, 0, 0},
    {kApiName, 1, kMethodList, CheckListV1, 0, 0},
    {kApiName, 1, kMethodClearFinished, CheckClearFinishedV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const TORQAPIMethodRow* GetAPITable() { return gTable; }

const TORQAPICheckRow* GetAPICheckTable() {
  return gCheckTable;
}

}  // extern "C"
