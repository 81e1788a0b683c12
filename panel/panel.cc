#include "panel/panel.h"

#include "panel/panel_files.h"

namespace torq {
namespace host {

namespace {

constexpr std::string_view kAssetPrefix = "/panel/";

std::string_view FileNamed(std::string_view name) {
  for (const EmbeddedFile& file : EmbeddedPanelFiles()) {
    if (file.name == name) return file.bytes;
  }
  return {};
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Only these kinds are assets; the pages are served as pages.
const char* AssetType(std::string_view name) {
  if (EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
  return nullptr;
}

}  // namespace

std::string_view PanelPage() { return FileNamed("index.html"); }

std::string_view LoginPage() { return FileNamed("login.html"); }

std::optional<PanelAsset> FindPanelAsset(std::string_view path) {
  if (path.substr(0, kAssetPrefix.size()) != kAssetPrefix) return std::nullopt;
  const std::string_view name = path.substr(kAssetPrefix.size());
  const char* type = AssetType(name);
  if (type == nullptr) return std::nullopt;
  // The table's names are the only ones: a path is compared, never opened.
  for (const EmbeddedFile& file : EmbeddedPanelFiles()) {
    if (file.name == name) return PanelAsset{file.bytes, type};
  }
  return std::nullopt;
}

}  // namespace host
}  // namespace torq
