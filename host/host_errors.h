// The error codes that the host itself answers with. A module's own codes
// are below 1000.
#ifndef TORQ_HOST_HOST_ERRORS_H_
#define TORQ_HOST_HOST_ERRORS_H_

namespace torq {
namespace host {

enum HostError : int {
  kHostModuleFailed = 1000,        // the module threw, answered nothing, or its process died
  kHostNoSuchAPI = 1001,           // no module serves that API name
  kHostNoSuchMethod = 1002,        // the API has no such method in any version
  kHostVersionNotSupported = 1003, // the method exists, but not in that version
  kHostNotAuthenticated = 1004,    // the login user cannot be told
  kHostNotPermitted = 1005,        // the caller or the row's check refused the request
  kHostMalformedRequest = 1006,    // the request itself cannot be read
  kHostTooManyLogins = 1007,       // too many failed logins of the name or the peer: try later
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_HOST_ERRORS_H_
