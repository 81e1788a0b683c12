#include "serve/pages.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "common/printable.h"
#include "common/random_token.h"
#include "host/host_errors.h"
#include "host/reply.h"
#include "panel/panel.h"

namespace torq {
namespace host {

namespace {

const char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

// Styled like the panel, by its own style sheet: the policy allows no other.
#define TORQ_NOTICE_PAGE(text)                                                                                \
  "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"                                              \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"                                 \
  "<meta name=\"color-scheme\" content=\"light dark\"><title>Background tasks</title>"                       \
  "<link rel=\"stylesheet\" href=\"/panel/panel.css\"><body class=\"centred\"><main class=\"notice\">"     \
  "<h1>Background tasks</h1>" text "</main></body></html>"

const char kOpenAddressPage[] = TORQ_NOTICE_PAGE(
    "<p>To see your tasks, open the address that <code>torq-webapi serve</code> printed when it started. "
    "It carries the access key of that server.</p>"
    "<p>The server also keeps that key in its token file, named in the line it printed to its log.</p>");
const char kWrongKeyPage[] = TORQ_NOTICE_PAGE(
    "<p>This address does not carry the access key of the running server. "
    "Open the address that <code>torq-webapi serve</code> printed when it started.</p>");

#undef TORQ_NOTICE_PAGE

Reply PageReply(int status, std::string page, const char* type) {
  return Reply{status, std::move(page), type,
               {{"Content-Security-Policy", kPageSecurityPolicy}, {"X-Frame-Options", "DENY"}}};
}

namespace {

// Names this run of the server: a page that finds it changed knows that
// the server was restarted, and with it every session.
const std::string& ServerInstance() {
  static const std::string instance = [] {
    std::string hex;
    if (!torq::RandomHex(8, &hex).ok()) hex = std::to_string(getpid());
    return hex;
  }();
  return instance;
}

}  // namespace

Reply DeviceReply(bool login_server) {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof(name)) != 0) name[0] = '\0';
  name[HOST_NAME_MAX] = '\0';
  Json::Value data(Json::objectValue);
  data["name"] = torq::ValidUtf8Text(name);
  data["instance"] = ServerInstance();
  data["login"] = login_server;
  return JsonReply(200, SuccessReply(data));
}

bool IsPanelAssetPath(const std::string& path) { return FindPanelAsset(path).has_value(); }

// The panel's style sheet and modules are the same for everyone: they are
// served without a session, as its pages need them before one starts.
Reply PanelAssetReply(const std::string& path) {
  const std::optional<PanelAsset> asset = FindPanelAsset(path);
  if (!asset.has_value()) return Refusal(404, kHostMalformedRequest);
  return PageReply(200, std::string(asset->bytes), asset->content_type);
}

}  // namespace host
}  // namespace torq
