// The web task panel: one self-contained page, built into the program.
#ifndef TORQ_PANEL_PANEL_H_
#define TORQ_PANEL_PANEL_H_

#include <string_view>

namespace torq {
namespace host {

// The HTML of panel/index.html as it was when the program was built.
std::string_view PanelPage();

}  // namespace host
}  // namespace torq

#endif  // TORQ_PANEL_PANEL_H_
