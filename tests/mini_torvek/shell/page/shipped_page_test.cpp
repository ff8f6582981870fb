#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "mini_torvek/shell/page/page_document.hpp"
#include "platform/webview/asset_origin.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mini_torvek;

const fs::path SHIPPED = fs::path(TORVEK_SOURCE_DIR) / "resources";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ShippedPage, BuildsWithinTheDocumentRulesAndOffersThePageContract) {
    const std::string html = page_html(SHIPPED);
    EXPECT_EQ(count(html, "<script"), 1u) << "one inline script";
    EXPECT_EQ(count(html, "<link"), 0u);
    EXPECT_EQ(html.find("unsafe-eval"), std::string::npos);
    for (const char* part : {"class=\"app-shell\"", "<dialog id=\"app-dialog\"", "id=\"dialog-title\"", "id=\"dialog-content\"",
                             "id=\"dialog-actions\"", "window.TorvekUI", "flushSave", "setClosing", "capturePatchState",
                             "restorePatchState", "request(\"bootstrap\"", "request(\"snapshot\"", "request(\"ui_scale\""}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_NE(html.find("src=\"" + std::string(platform::webview::ASSET_ORIGIN) + "/assets/torvek-mark.svg\""),
              std::string::npos);
    // Outside text is set as text only.
    const std::string script = base::read_file(SHIPPED / "web-ui/app.js");
    for (const char* markup_sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"}) {
        EXPECT_EQ(script.find(markup_sink), std::string::npos) << markup_sink;
    }
}

TEST(ShippedPage, EveryAssetIsServableAndTheWindowIconIsAnIcon) {
    const auto manifest = asset_paths(SHIPPED / "web-ui");
    EXPECT_TRUE(manifest.contains("assets/torvek-mark.svg"));
    const std::string icon = base::read_file(SHIPPED / "torvek-character.ico");
    ASSERT_GE(icon.size(), 6u);
    EXPECT_EQ(icon.substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
