// `serve --login` as two processes, so that no byte from the network is
// handled by root:
//
//   torq-webapi-serve --login ...            root: the helper (root_helper.h)
//   ├── torq-webapi-serve login-front ...    the front account (torq-web):
//   │                                        HTTP, TLS, sessions, the panel
//   ├── torq-pam-check SERVICE               root, one per login attempt
//   └── torq-webapi run-worker ... --user U  U, a session of its own
//
// The root side reads the key, binds the listening socket (or takes
// systemd's), starts the front with that socket as descriptor 3 and its end
// of the helper's channel as 4, and then only answers the channel. The
// front reads the key as root, becomes the front account for good and
// serves; the users' workers come from the helper.
#ifndef TORQ_SERVE_LOGIN_SERVER_H_
#define TORQ_SERVE_LOGIN_SERVER_H_

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "serve/serve_args.h"

namespace torq {
namespace host {

// The first word of the front's command line.
extern const char kLoginFrontWord[];

// The root side; `words` are the serve options, which the front reads too;
// `listening` the socket systemd handed over, if any (else it binds one).
int ServeLogins(const ServeArgs& args, const std::vector<std::string>& words, torq::UniqueFd listening);

// The front, with the options that followed kLoginFrontWord.
int ServeLoginFront(ServeArgs args);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_LOGIN_SERVER_H_
