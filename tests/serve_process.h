// The built `torq-webapi serve` with the built module, for end-to-end tests,
// and the words of the calls they send it.
#ifndef TORQ_TESTS_SERVE_PROCESS_H_
#define TORQ_TESTS_SERVE_PROCESS_H_

#include <json/value.h>

#include <string>

#include "testsupport/http_client.h"
#include "testsupport/serve_process.h"

namespace torq {
namespace host {

namespace http = ::torq::test::http;

namespace e2e {

// The built program and module, and an empty environment, unless set.
struct ServeOptions : torq::test::ServeOptions {
  ServeOptions();
};

using ServeProcess = torq::test::ServeProcess;

// The form fields of an API call to version 1 of the background task API.
http::Params ApiCall(const std::string& method, http::Params params = {});
http::Headers Bearer(const std::string& token);
// The parsed reply body; a string saying so when it is not JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace e2e
}  // namespace host
}  // namespace torq

#endif  // TORQ_TESTS_SERVE_PROCESS_H_
