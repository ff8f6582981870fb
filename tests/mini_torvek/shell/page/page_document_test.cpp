#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/shell/page/page_document.hpp"
#include "platform/webview/asset_origin.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mini_torvek;

const std::string ORIGIN(platform::webview::ASSET_ORIGIN);

const char* const INDEX = R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>T</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<img src="assets/my pics/logo.png" alt="">
<a href="#top">위</a>
<script defer src="app.js"></script>
</body>
</html>
)";

class PageDocument : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    fs::path resources = dir / "resources";
    fs::path page = resources / "web-ui";

    void SetUp() override {
        put("index.html", INDEX);
        put("style.css",
            "body { background: url(assets/bg.png); }\n"
            "@font-face { font-family: k; src: url('../fonts/k.woff2') format('woff2'); }\n"
            ".dot { background-image: url( \"data:image/png;base64,AAAA\" ); }\n");
        put("app.js", "const text = '</script>'; document.body.dataset.x = text;\n");
        put("assets/my pics/logo.png", "PNG");
        put("assets/bg.png", "BG");
        fixtures::write_text(resources / "fonts/k.woff2", "FONT");
    }

    void put(const std::string& relative, const std::string& content) { fixtures::write_text(page / relative, content); }

    std::string error_of_build() {
        return fixtures::error_text<std::invalid_argument>([&] { page_html(resources); }, "(built)");
    }
};

std::string nonce_of(const std::string& html) {
    const std::string marker = "'nonce-";
    const auto at = html.find(marker);
    if (at == std::string::npos) return {};
    return html.substr(at + marker.size(), html.find('\'', at + marker.size()) - at - marker.size());
}

std::string without(std::string text, const std::string& part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

TEST_F(PageDocument, BuildsOneSelfContainedDocumentUnderANonceAndPolicy) {
    const std::string html = page_html(resources);
    const std::string nonce = nonce_of(html);
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    const std::string policy = "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                               "'; img-src data: " + ORIGIN + "; font-src data: " + ORIGIN +
                               "; connect-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
                               "form-action 'none'; media-src 'none'";
    EXPECT_NE(html.find("<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("unsafe-eval"), std::string::npos);

    // The stylesheet is inlined; its URLs point at the asset origin, at an
    // inlined font from outside the page folder, or stay data URIs.
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_NE(html.find("<style nonce=\"" + nonce + "\">body { background: url(\"" + ORIGIN + "/assets/bg.png\"); }"),
              std::string::npos);
    EXPECT_NE(html.find("url(\"data:font/woff2;base64," + base::base64_encode("FONT") + "\") format('woff2')"),
              std::string::npos);
    EXPECT_NE(html.find("url(\"data:image/png;base64,AAAA\")"), std::string::npos);

    // Attributes: a space in a sub-folder name is percent-encoded; fragments stay.
    EXPECT_NE(html.find("<img src=\"" + ORIGIN + "/assets/my%20pics/logo.png\""), std::string::npos);
    EXPECT_NE(html.find("<a href=\"#top\">"), std::string::npos);

    // The deferred script becomes one inline script just before </body>.
    EXPECT_EQ(html.find("src=\"app.js\""), std::string::npos);
    EXPECT_EQ(html.find("defer"), std::string::npos);
    EXPECT_NE(html.find("<script nonce=\"" + nonce + "\">const text = '<\\/script>'; document.body.dataset.x = text;\n"
                        "</script></body>"),
              std::string::npos)
        << html;
}

TEST_F(PageDocument, TwoBuildsDifferOnlyInTheirNonce) {
    const std::string first = page_html(resources);
    const std::string second = page_html(resources);
    ASSERT_NE(nonce_of(first), nonce_of(second));
    EXPECT_EQ(without(first, nonce_of(first)), without(second, nonce_of(second)));
}

TEST_F(PageDocument, RefusesAnythingThatCouldLoadOutsideCode) {
    struct Case {
        const char* name;
        std::string file, content, message;
    };
    const std::string index_with = std::string(INDEX);
    auto index_replacing = [&](const std::string& from, const std::string& to) {
        std::string text = index_with;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"style import", "style.css", "@IMPORT 'x.css';", std::string(MSG_EXTERNAL_STYLE)},
        {"style expression", "style.css", "a { width: Expression (1) }", std::string(MSG_EXTERNAL_STYLE)},
        {"remote url", "style.css", "a { background: url(https://example.com/x.png) }",
         std::string(MSG_EXTERNAL_ASSET) + "https://example.com/x.png"},
        {"protocol-relative url", "style.css", "a { background: url(//cdn/x.png) }",
         std::string(MSG_EXTERNAL_ASSET) + "//cdn/x.png"},
        {"long remote url is cut at 80 characters", "style.css",
         "a { background: url(https://" + std::string(100, 'x') + ") }",
         std::string(MSG_EXTERNAL_ASSET) + "https://" + std::string(72, 'x')},
        {"font outside the resources", "style.css", "a { src: url(../../outside.woff2) }",
         std::string(MSG_ASSET_MISSING) + "../../outside.woff2"},
        {"missing image", "index.html", index_replacing("assets/my pics/logo.png", "assets/none.png"),
         std::string(MSG_ASSET_MISSING) + "assets/none.png"},
        {"page file that is not an asset", "index.html", index_replacing("assets/my pics/logo.png", "style.css"),
         std::string(MSG_ASSET_NOT_IN_MANIFEST)},
        {"non-image file outside the page", "index.html", index_replacing("assets/my pics/logo.png", "../notes.txt"),
         std::string(MSG_ASSET_FORMAT)},
        {"missing stylesheet", "index.html", index_replacing("style.css", "gone.css"), std::string(MSG_STYLESHEET_MISSING)},
        {"stylesheet outside the page", "index.html", index_replacing("href=\"style.css\"", "href=\"../x.css\""),
         std::string(MSG_STYLESHEET_MISSING)},
        {"script that is a page image", "index.html", index_replacing("src=\"app.js\"", "src=\"assets/bg.png\""),
         std::string(MSG_SCRIPT_REFUSED)},
        {"missing script", "index.html", index_replacing("src=\"app.js\"", "src=\"other.js\""),
         std::string(MSG_ASSET_MISSING) + "other.js"},
        {"inline handler", "index.html", index_replacing("<img ", "<img onerror = \"x()\" "),
         std::string(MSG_EXECUTABLE_HTML)},
        {"handler in upper case", "index.html", index_replacing("<a ", "<a ONCLICK=\"x()\" "),
         std::string(MSG_EXECUTABLE_HTML)},
        {"handler property in the script", "app.js", "window.onload = start;", std::string(MSG_EXECUTABLE_HTML)},
        {"any name beginning with on", "app.js", "let once = true;", std::string(MSG_EXECUTABLE_HTML)},
        {"javascript URL", "app.js", "const u = 'JavaScript:void(0)';", std::string(MSG_EXECUTABLE_HTML)},
        {"javascript URL as a link", "index.html", index_replacing("#top", "javascript:void(0)"),
         std::string(MSG_EXTERNAL_ASSET) + "javascript:void(0)"},
        {"frame", "index.html", index_replacing("<body>", "<body><iframe></iframe>"), std::string(MSG_EXECUTABLE_HTML)},
        {"base element", "index.html", index_replacing("<title>", "<BASE><title>"), std::string(MSG_EXECUTABLE_HTML)},
        {"no charset element for the policy", "index.html", index_replacing("<meta charset=\"utf-8\">", "<meta charset=\"UTF-8\">"),
         std::string(MSG_POLICY_MISSING)},
    };
    const std::string original_css = fixtures::read_text(page / "style.css");
    const std::string original_js = fixtures::read_text(page / "app.js");
    fixtures::write_text(resources / "notes.txt", "n");
    for (const auto& c : cases) {
        put("index.html", INDEX);
        put("style.css", original_css);
        put("app.js", original_js);
        put(c.file, c.content);
        EXPECT_EQ(error_of_build(), c.message) << c.name;
    }
}

// Documents written to slip past a check that reads the text rather than the
// tags: each is refused as the browser would read it.
TEST_F(PageDocument, RefusesHostileDocumentsAsTheBrowserReadsThem) {
    struct Case {
        const char* name;
        std::string from, to, message;
    };
    const std::string executable(MSG_EXECUTABLE_HTML), policy(MSG_POLICY_MISSING);
    const Case cases[] = {
        // The policy must be the first thing of the head.
        {"charset element only inside a comment", "<meta charset=\"utf-8\">",
         "<!-- <meta charset=\"utf-8\"> Content-Security-Policy -->", policy},
        {"charset element inside the title", "<meta charset=\"utf-8\">\n<title>T</title>",
         "<title><meta charset=\"utf-8\"></title>", policy},
        {"an element before the charset element", "<head>\n<meta", "<head><link rel=\"icon\" href=\"#x\"><meta", policy},
        {"text before the charset element", "<head>\n<meta", "<head>x<meta", policy},
        {"the head closed before the charset element", "<head>\n<meta", "<head></head><meta", policy},
        // Script URLs as the browser reads attribute values.
        {"reference in a form action", "<a href=\"#top\">", "<form action=\"java&#x09;script:alert(1)\">", executable},
        {"named reference, single quotes", "<a href=\"#top\">", "<form action='javascript&colon;x()'>", executable},
        {"unquoted, mixed case", "<a href=\"#top\">", "<button formaction=JaVaScRiPt:x>", executable},
        {"line break inside the scheme", "<a href=\"#top\">", "<object data=\"java&NewLine;script:x\">", executable},
        {"decimal reference without semicolon", "<a href=\"#top\">", "<object data=\"&#106avascript:x\">", executable},
        {"ligature reference", "<a href=\"#top\">", "<object data=\"&fjlig;avascript:x\">", executable},
        {"link href with a reference", "#top", "javascript&colon;void(0)",
         std::string(MSG_EXTERNAL_ASSET) + "javascript:void(0)"},
        // Event handlers with or without a value.
        {"handler without a value", "<img ", "<img onerror ", executable},
        {"handler after a slash", "<img ", "<img/onerror/", executable},
        {"handler on the body", "<body>", "<body onload>", executable},
        {"handler inside text a browser may read as markup", "<body>", "<body><noscript><img onerror></noscript>",
         executable},
        // Elements inside which markup follows rules of its own, and frames.
        {"inline svg", "<body>", "<body><svg><a href=\"#top\"></a></svg>", executable},
        {"inline math", "<body>", "<body><math></math>", executable},
        {"frameset", "<body>", "<frameset></frameset><body>", executable},
        // References the file system cannot take are the page's own refusals.
        {"reference longer than a file name", "assets/my pics/logo.png", std::string(5000, 'a') + ".png",
         std::string(MSG_ASSET_MISSING) + std::string(5000, 'a') + ".png"},
        {"reference holding a NUL", "assets/my pics/logo.png", "assets/bg.png%00.svg",
         std::string(MSG_ASSET_MISSING) + "assets/bg.png%00.svg"},
    };
    for (const auto& c : cases) {
        std::string index = INDEX;
        const auto at = index.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        index.replace(at, c.from.size(), c.to);
        put("index.html", index);
        EXPECT_EQ(error_of_build(), c.message) << c.name;
    }
}

TEST_F(PageDocument, AttributesAreRewrittenInAnyQuotingAndOnlyWhereTheyAreAttributes) {
    std::string index = INDEX;
    const std::string image = "<img src=\"assets/my pics/logo.png\" alt=\"\">";
    index.replace(index.find(image), image.size(),
                  "<img src='assets/bg.png'><img SRC=assets/bg.png><img src=\"assets&#47;bg.png\">"
                  "<!-- <img src=\"missing.png\"> --><textarea><img src=\"missing.png\"></textarea>");
    put("index.html", index);
    const std::string html = page_html(resources);
    const std::string rewritten = "=\"" + ORIGIN + "/assets/bg.png\">";
    EXPECT_NE(html.find("<img src" + rewritten + "<img SRC" + rewritten + "<img src" + rewritten), std::string::npos)
        << html;
    EXPECT_NE(html.find("<!-- <img src=\"missing.png\"> --><textarea><img src=\"missing.png\"></textarea>"),
              std::string::npos);
}

TEST_F(PageDocument, WordsThatOnlyContainOnAreAccepted) {
    put("app.js", "const button = 1; const json = {}; let dragon=2; const x = {icon: 1}; if (a == b) {}\n");
    EXPECT_EQ(error_of_build(), "(built)");
}

TEST_F(PageDocument, TheDocumentMustStayBelowTheLimitInUtf8AndUtf16) {
    // About 1.92 MB of UTF-8 but 1.28 MB of UTF-16: Hangul takes three bytes
    // in UTF-8 and two in UTF-16; 90 KB more crosses the UTF-8 limit.
    std::string hangul;
    for (int i = 0; i < 640'000; ++i) hangul += "가";
    put("app.js", "const t = '" + hangul + "';");
    EXPECT_EQ(error_of_build(), "(built)");
    put("app.js", "const t = '" + hangul + hangul.substr(0, 90'000) + "';");
    EXPECT_EQ(error_of_build(), MSG_DOCUMENT_TOO_LARGE);
    // ASCII: half the limit in UTF-8 is the whole limit in UTF-16.
    put("app.js", "const t = '" + std::string(1'000'000, 'a') + "';");
    EXPECT_EQ(error_of_build(), MSG_DOCUMENT_TOO_LARGE);
    put("app.js", "const t = '" + std::string(990'000, 'a') + "';");
    EXPECT_EQ(error_of_build(), "(built)");
}

TEST_F(PageDocument, ManifestHoldsOnlyImagesAndFontsAndRefusesLinks) {
    put("assets/Fonts/K.WOFF2", "f");
    put("assets/readme.txt", "r");
    put("favicon.ICO", "i");
    EXPECT_EQ(asset_paths(page), (AssetManifest{"assets/Fonts/K.WOFF2", "assets/bg.png", "assets/my pics/logo.png", "favicon.ICO"}));

    fs::create_symlink(page / "assets/bg.png", page / "assets/alias.png");
    EXPECT_EQ(error_of_build(), MSG_ASSET_TREE_LINKED);
    EXPECT_THROW(asset_paths(page), std::invalid_argument);
    fs::remove(page / "assets/alias.png");

    fs::create_directory_symlink(resources, dir / "linked-resources");
    try {
        page_html(dir / "linked-resources");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), MSG_ASSET_ROOT_LINKED);
    }
    try {
        asset_paths(dir / "nothing-here");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), MSG_ASSET_FOLDER_MISSING);
    }
}

TEST(AllowedAssetUri, OnlyManifestFilesUnderTheAssetOrigin) {
    const AssetManifest manifest{"assets/bg.png", "assets/my pics/logo.png"};
    const std::string host(platform::webview::asset_host());
    const std::string scheme(platform::webview::asset_scheme());
    const std::pair<std::string, bool> cases[] = {
        {ORIGIN + "/assets/bg.png", true},
        {ORIGIN + "/assets/my%20pics/logo.png", true},
        {ORIGIN + "/assets%2Fbg.png", true},
        {"TORVEK-ASSET://UI.TORVEK.INVALID/assets/bg.png", true},
        {ORIGIN + "/assets/BG.png", false},
        {ORIGIN + "/assets/bg.png?x=1", false},
        {ORIGIN + "/assets/bg.png#f", false},
        {ORIGIN + "/assets/x/../bg.png", false},
        {ORIGIN + "/assets/%2e%2e/assets/bg.png", false},
        {ORIGIN + "/assets/./bg.png", false},
        {ORIGIN + "//assets/bg.png", false},
        {ORIGIN + "/assets/other.png", false},
        {scheme + "://" + host + ":443/assets/bg.png", false},
        {scheme + "://user@" + host + "/assets/bg.png", false},
        {scheme + "://other.invalid/assets/bg.png", false},
        {"https://" + host + "/assets/bg.png", false},
        {ORIGIN, false},
        {"", false},
    };
    for (const auto& [uri, allowed] : cases) EXPECT_EQ(allowed_asset_uri(uri, manifest), allowed) << uri;
}

}  // namespace
