#include "serve/pages.h"

#include <utility>

#include "host/host_errors.h"
#include "panel/panel.h"

namespace torq {
namespace host {

namespace {

const char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

const char kOpenAddressPage[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Background tasks</title>"
    "<h1>Background tasks</h1><p>To see your tasks, open the address that "
    "<code>torq-webapi serve</code> printed when it started. It carries the access key of that server.</p>";
const char kWrongKeyPage[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Background tasks</title>"
    "<h1>Background tasks</h1><p>This address does not carry the access key of the running server. "
    "Open the address that <code>torq-webapi serve</code> printed when it started.</p>";

Reply PageReply(int status, std::string page, const char* type) {
  return Reply{status, std::move(page), type,
               {{"Content-Security-Policy", kPageSecurityPolicy}, {"X-Frame-Options", "DENY"}}};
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
