// Between PamAuthenticator and its helper program torq-pam-check.
//
// The helper is started as `torq-pam-check SERVICE`, with an empty
// environment. It reads USER NUL PEER NUL PASSWORD from standard input up to
// its end, runs the PAM service for USER and answers with its exit code.
//
// As `torq-pam-check --session SERVICE USER PROGRAM ARG...` it checks the
// account, opens a PAM session of USER, runs PROGRAM in it (with the
// descriptors 0 to kSessionProgramFd as it got them, the account's and the
// session's variables and those of its own environment), closes the
// session when PROGRAM ends and exits with PROGRAM's code, or with one of
// the codes below when no session opened.
#ifndef TORQ_LOGIN_PAM_CHECK_PROTOCOL_H_
#define TORQ_LOGIN_PAM_CHECK_PROTOCOL_H_

#include <cstddef>

namespace torq {
namespace login {

constexpr size_t kMaxPamRequestBytes = 4096;
// The last descriptor a session's program gets: its socket.
constexpr int kSessionProgramFd = 3;

enum PamCheckExit {
  kPamAccepted = 0,
  kPamWrongCredentials = 10,  // unknown user or wrong password
  kPamAccountRefused = 11,    // locked, expired, password change required
  kPamUserRefused = 12,       // PAM switched users, or the account is uid 0
  kPamBadRequest = 20,
  kPamFault = 21,             // PAM could not run
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_PAM_CHECK_PROTOCOL_H_
