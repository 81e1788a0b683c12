/*
 * Checks the built-in panel from two sides: which request paths yield an asset, and what the two
 * pages contain. The first test runs a table of paths through FindPanelAsset. The second cuts
 * scripts and links out of the page text by plain substring search and hands the paths it found
 * back to FindPanelAsset, so a page that names a file the panel does not have fails here.
 */
#include "panel/panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace host {
namespace {

// The match is exact: a doubled slash, a `..` step, a trailing newline or a lost leading slash
// finds nothing.
TEST(PanelAssetTest, OnlyTheTablesScriptsAndStyleSheetAreAssets) {
  struct Case {
    const char* path;
    const char* type;  // nullptr: no asset
  } cases[] = {
      {"/panel/js/main.js", "text/javascript; charset=utf-8"},
      {"/panel/panel.css", "text/css; charset=utf-8"},
      {"/panel/index.html", nullptr},
      {"/panel/login.html", nullptr},
      {"/panel/js/../panel.css", nullptr},
      {"/panel//panel.css", nullptr},
      {"/panel/js/missing.js", nullptr},
      {"/panel/js/main.js\n", nullptr},
      {"/other/panel.css", nullptr},
      {"panel/panel.css", nullptr},
  };
  for (const Case& c : cases) {
    const auto asset = FindPanelAsset(c.path);
    // Ends the test at the first mismatch, since the checks below need a type that is not null.
    ASSERT_EQ(c.type != nullptr, asset.has_value()) << c.path;
    if (asset.has_value()) {
      EXPECT_STREQ(c.type, asset->content_type) << c.path;
      EXPECT_FALSE(asset->bytes.empty()) << c.path;
    }
  }
}

// Each occurrence of `open` in `text`: what lies between it and `close`.
std::vector<std::string> Between(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> found;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const size_t start = at + open.size();
    const size_t end = text.find(close, start);
    // With no `close` after it, the piece runs to the end of the text.
    found.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return found;
}

// The Content-Security-Policy allows no inline script or style, so the
// pages must carry none: a script of a page only names its source.
TEST(PanelPageTest, PagesCarryNoInlineScriptOrStyle) {
  for (std::string_view page : {PanelPage(), LoginPage()}) {
    const std::string text(page);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find("<style"));
    EXPECT_EQ(std::string::npos, text.find(" style="));
    EXPECT_EQ(std::string::npos, text.find(" onclick="));
    const std::vector<std::string> scripts = Between(text, "<script", "</script>");
    ASSERT_EQ(1u, scripts.size());
    EXPECT_EQ(0u, scripts[0].find(" type=\"module\" src=\"/panel/js/")) << scripts[0];
    // The piece begins right after `<script`, so its first `>` closes the tag; when that is also
    // its last character, no code follows.
    EXPECT_EQ(scripts[0].size() - 1, scripts[0].find('>')) << "inline code: " << scripts[0];
    std::vector<std::string> linked = Between(text, "src=\"", "\"");
    for (const std::string& href : Between(text, "href=\"", "\"")) linked.push_back(href);
    for (const std::string& path : linked) EXPECT_TRUE(FindPanelAsset(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
