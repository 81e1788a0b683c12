// A sound test module: API "Test.Good", with rows that answer, fail, throw,
// stay silent or are refused by their check.
#include <json/value.h>

#include <stdexcept>

#include "host/api_request.h"
#include "host/module_abi.h"

namespace {

const char kApi[] = "Test.Good";

// Sends back what the module saw of the request, so that a test can compare it with what was sent.
void Echo(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["user"] = request->GetLoginUserName();
  data["version"] = request->GetAPIVersion();
  data["method"] = request->GetAPIMethod();
  // Tells a missing parameter from one that was really given the value "default".
  data["has_value"] = request->HasParam("value");
  data["value"] = request->GetParam("value", Json::Value("default"));
  response->SetError(0, data);
}

void Throw(TORQ::APIRequest*, TORQ::APIResponse*) { throw std::runtime_error("module failure"); }
// An int is not a std::exception, so a handler for that type alone does not catch this.
void ThrowInt(TORQ::APIRequest*, TORQ::APIResponse*) { throw 42; }
void Silent(TORQ::APIRequest*, TORQ::APIResponse*) {}
// Pairs a nonzero code with data, so a test can see what becomes of the data when a call fails.
void Fail(TORQ::APIRequest*, TORQ::APIResponse* response) { response->SetError(120, Json::Value("dropped")); }

// Answers one request twice with different codes and data, which makes it visible which answer
// counts.
void Twice(TORQ::APIRequest*, TORQ::APIResponse* response) {
  response->SetError(0, Json::Value("first"));
  response->SetError(7, Json::Value("second"));
}

int Allow(const TORQ::APIRequest*) { return 1; }
int Deny(const TORQ::APIRequest*) { return 0; }
// Neither the 1 of Allow nor the 0 of Deny, for a host that must decide about other values.
int AnswerTwo(const TORQ::APIRequest*) { return 2; }
int ThrowInCheck(const TORQ::APIRequest*) { throw std::runtime_error("check failure"); }
int AliceOnly(const TORQ::APIRequest* request) { return request->GetLoginUserName() == "alice" ? 1 : 0; }

// Both versions of "echo" share one entry and differ only in the version it reports. "no_check"
// has no row in the check table.
const TORQAPIMethodRow kMethods[] = {
    {kApi, 1, "echo", Echo},
    {kApi, 2, "echo", Echo},
    {kApi, 1, "throw", Throw},
    {kApi, 1, "throw_int", ThrowInt},
    {kApi, 1, "silent", Silent},
    {kApi, 1, "fail", Fail},
    {kApi, 1, "twice", Twice},
    {kApi, 1, "deny", Echo},
    {kApi, 1, "check_two", Echo},
    {kApi, 1, "check_throws", Echo},
    {kApi, 1, "alice_only", Echo},
    {kApi, 1, "no_check", Echo},
    {nullptr, 0, nullptr, nullptr},
};

// The "echo" rows stand in the reverse order of the method table, so checks must be matched by
// API, version and method and not by position.
const TORQAPICheckRow kChecks[] = {
    {kApi, 2, "echo", Allow, 0, 0},
    {kApi, 1, "echo", Allow, 0, 0},
    {kApi, 1, "throw", Allow, 0, 0},
    {kApi, 1, "throw_int", Allow, 0, 0},
    {kApi, 1, "silent", Allow, 0, 0},
    {kApi, 1, "fail", Allow, 0, 0},
    {kApi, 1, "twice", Allow, 0, 0},
    {kApi, 1, "deny", Deny, 0, 0},
    {kApi, 1, "check_two", AnswerTwo, 0, 0},
    {kApi, 1, "check_throws", ThrowInCheck, 0, 0},
    {kApi, 1, "alice_only", AliceOnly, 0, 0},
    {kApi, 1, "ghost", Allow, 0, 0},  // a check row alone makes no method
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() { return kMethods; }
__attribute__((visibility("default"))) const TORQAPICheckRow* GetAPICheckTable() { return kChecks; }
}
