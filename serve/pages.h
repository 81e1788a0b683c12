// The HTML pages of `serve`: the task panel, and the notes shown instead
// of it to a browser without a session.
#ifndef TORQ_SERVE_PAGES_H_
#define TORQ_SERVE_PAGES_H_

#include <string>

#include "serve/http_reply.h"

namespace torq {
namespace host {

// A page, with the headers that keep it from being framed or from loading
// anything but its own inline code.
Reply PageReply(int status, std::string page);

// The panel; for a server of logins, marked to show its login form
// whenever there is no session.
const std::string& PanelPageFor(bool login_server);

// To a browser of a token server that came without the token.
extern const char kOpenAddressPage[];
// To a browser whose address carries a token that is not the server's.
extern const char kWrongKeyPage[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_PAGES_H_
