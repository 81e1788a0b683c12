// The files of panel/ as they were when the program was built; the
// generated table of embed_files.cmake.
#ifndef TORQ_PANEL_PANEL_FILES_H_
#define TORQ_PANEL_PANEL_FILES_H_

#include <string_view>
#include <vector>

namespace torq {
namespace host {

struct EmbeddedFile {
  std::string_view name;  // relative to panel/, as "js/main.js"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedPanelFiles();

}  // namespace host
}  // namespace torq

#endif  // TORQ_PANEL_PANEL_FILES_H_
