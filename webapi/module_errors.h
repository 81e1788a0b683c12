// The codes that every module of ours answers for a request it cannot run,
// beside the host's own (host/host_errors.h) and the platform's file codes.
#ifndef TORQ_WEBAPI_MODULE_ERRORS_H_
#define TORQ_WEBAPI_MODULE_ERRORS_H_

namespace Brackenmoor {

// A method name that the handler does not know.
constexpr int kErrorUnknownMethod = 101;
// A request parameter that is present but of a type the method cannot read.
constexpr int kErrorBadParameter = 120;

}  // namespace Brackenmoor

#endif  // TORQ_WEBAPI_MODULE_ERRORS_H_
