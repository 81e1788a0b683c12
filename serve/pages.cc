#include "serve/pages.h"

#include <utility>

#include "panel/panel.h"

namespace torq {
namespace host {

namespace {

const char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const std::string& LoginPanelPage() {
  static const std::string page = [] {
    std::string text(PanelPage());
    const size_t body = text.find("<body>");
    if (body != std::string::npos) text.replace(body, 6, "<body data-login>");
    return text;
  }();
  return page;
}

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

Reply PageReply(int status, std::string page) {
  return Reply{status, std::move(page), kHtmlType,
               {{"Content-Security-Policy", kPageSecurityPolicy}, {"X-Frame-Options", "DENY"}}};
}

const std::string& PanelPageFor(bool login_server) {
  static const std::string panel(PanelPage());
  return login_server ? LoginPanelPage() : panel;
}

}  // namespace host
}  // namespace torq
