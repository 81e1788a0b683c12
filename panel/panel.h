// The web task panel: its pages, style sheet and script modules, built
// into the program.
#ifndef TORQ_PANEL_PANEL_H_
#define TORQ_PANEL_PANEL_H_

#include <optional>
#include <string_view>

namespace torq {
namespace host {

// The panel's page (index.html).
std::string_view PanelPage();

// The login page of a server of logins (login.html).
std::string_view LoginPage();

struct PanelAsset {
  std::string_view bytes;
  const char* content_type;
};

// The style sheet or script module that the pages load from `path`
// ("/panel/panel.css", "/panel/js/main.js"), or nothing.
std::optional<PanelAsset> FindPanelAsset(std::string_view path);

}  // namespace host
}  // namespace torq

#endif  // TORQ_PANEL_PANEL_H_
