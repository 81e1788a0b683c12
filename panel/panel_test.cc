#include "panel/panel.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace torq {
namespace host {
namespace {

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
    ASSERT_EQ(c.type != nullptr, asset.has_value()) << c.path;
    if (asset.has_value()) {
      EXPECT_STREQ(c.type, asset->content_type) << c.path;
      EXPECT_FALSE(asset->bytes.empty()) << c.path;
    }
  }
}

// The Content-Security-Policy allows no inline script or style, so the
// pages must carry none: a script of a page only names its source.
TEST(PanelPageTest, PagesCarryNoInlineScriptOrStyle) {
  for (std::string_view page : {PanelPage(), LoginPage()}) {
    const std::string text(page);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find("<style")) << text.substr(0, 200);
    EXPECT_FALSE(std::regex_search(text, std::regex("\\sstyle=|\\son[a-z]+=")));
    const std::regex script("<script([^>]*)>([^<]*)</script>");
    int scripts = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
      ++scripts;
      EXPECT_NE(std::string::npos, (*it)[1].str().find("type=\"module\" src=\"/panel/js/"));
      EXPECT_TRUE((*it)[2].str().empty());
    }
    EXPECT_EQ(1, scripts);
    const std::regex linked("(?:src|href)=\"(/panel/[^\"]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), linked); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(FindPanelAsset((*it)[1].str()).has_value()) << (*it)[1];
    }
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
