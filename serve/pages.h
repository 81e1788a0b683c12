// The HTML pages of `serve`: the task panel, and the notes shown instead
// of it to a browser without a session.
#ifndef TORQ_SERVE_PAGES_H_
#define TORQ_SERVE_PAGES_H_

#include <string>

#include "serve/http_reply.h"

namespace torq {
namespace host {

// A page or one of its files, with the headers that keep it from being
// framed or from running anything but the panel's own files.
Reply PageReply(int status, std::string page, const char* type = kHtmlType);

// Whether `path` names one of the panel's style sheets or script modules,
// and the reply that carries it.
bool IsPanelAssetPath(const std::string& path);
Reply PanelAssetReply(const std::string& path);

// {"name": the machine's host name, "instance": this run of the server,
// "login": whether it is a server of logins}: for the login page to name
// the device and for the panel to know where a session ends; what any page
// of this server shows anyway, so no session needed.
Reply DeviceReply(bool login_server);

// To a browser of a token server that came without the token.
extern const char kOpenAddressPage[];
// To a browser whose address carries a token that is not the server's.
extern const char kWrongKeyPage[];

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_PAGES_H_
