#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/base64.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/controller/ui_assets.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace mini_torvek;

class UiAssets : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    fs::path resources = dir / "resources";
    fs::path assets = resources / "web-ui" / "assets";

    void SetUp() override { fs::create_directories(assets); }

    void put(const std::string& relative, const std::string& content) {
        fixtures::write_text(resources / "web-ui" / relative, content);
    }
    void put_size(const std::string& relative, std::size_t size) { put(relative, std::string(size, 'x')); }

    json read(const std::string& path) { return read_ui_asset(json{{"path", path}}, resources); }

    std::string refusal(const json& payload, const detail::UiAssetStepHook& hook = {}) {
        return fixtures::error_text<MiniError>([&] { detail::read_ui_asset(payload, resources, hook); }, "(served)");
    }
    std::string refusal_of(const std::string& path, const detail::UiAssetStepHook& hook = {}) {
        return refusal(json{{"path", path}}, hook);
    }
};

TEST_F(UiAssets, ServesImagesAndFontsAsDataUrls) {
    put("assets/img/logo.png", "PNGDATA");
    put("assets/fonts/a-b_c.woff2", "W2");
    put("assets/x.SVG", "<svg/>");

    const json logo = read("assets/img/logo.png");
    EXPECT_EQ(logo, (json{{"path", "assets/img/logo.png"}, {"data_url", "data:image/png;base64," + base::base64_encode("PNGDATA")}}));
    EXPECT_EQ(read("assets/fonts/a-b_c.woff2")["data_url"], "data:font/woff2;base64," + base::base64_encode("W2"));
    EXPECT_EQ(read("assets/x.SVG")["data_url"], "data:image/svg+xml;base64," + base::base64_encode("<svg/>"));
}

TEST_F(UiAssets, MediaTypesFollowTheLastSuffixInAnyCase) {
    const std::pair<const char*, const char*> served[] = {
        {"a.png", "image/png"},     {"a.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},
        {"a.svg", "image/svg+xml"}, {"a.ico", "image/x-icon"}, {"a.ttf", "font/ttf"},
        {"a.woff", "font/woff"},    {"a.tar.woff2", "font/woff2"},
    };
    for (const auto& [name, type] : served) EXPECT_EQ(ui_asset_media_type(name), type) << name;
    for (const char* name : {"a.gif", "a.png.js", "a.html", "png", "a.webp"}) {
        EXPECT_FALSE(ui_asset_media_type(name)) << name;
    }
}

TEST_F(UiAssets, RefusesRequestsOfTheWrongShapeOrPath) {
    put("app.js", "x");
    put("assets/x.png", "x");
    put("assets/x.gif", "x");
    const std::pair<json, std::string_view> cases[] = {
        {json::array({"assets/x.png"}), MSG_ASSET_PAYLOAD},
        {json::object(), MSG_ASSET_PAYLOAD},
        {json{{"path", "assets/x.png"}, {"root", "/"}}, MSG_ASSET_PAYLOAD},
        {json{{"path", 5}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", "x.png"}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", "/assets/x.png"}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", fs::absolute(assets / "x.png").string()}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", "assets/" + std::string(230, 'a') + ".png"}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", "assets/../app.js"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets/.hidden.png"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets//x.png"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets/x.png."}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets/./x.png"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets/a b.png"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets/그림.png"}}, MSG_ASSET_PATH_INVALID},
        {json{{"path", "assets\\x.png"}}, MSG_ASSET_PATH_REQUIRED},
        {json{{"path", "assets/x.gif"}}, MSG_ASSET_TYPE},
        {json{{"path", "assets/"}}, MSG_ASSET_PATH_INVALID},
    };
    for (const auto& [payload, message] : cases) EXPECT_EQ(refusal(payload), message) << payload.dump();
    // 240 characters is still a path.
    const std::string longest = "assets/" + std::string(229, 'a') + ".png";
    ASSERT_EQ(longest.size(), 240u);
    put_size(longest, 1);
    EXPECT_EQ(read(longest)["path"], longest);
}

TEST_F(UiAssets, ExactlyFourMebibytesAreServedAndOneByteMoreIsRefusedBeforeOpening) {
    put_size("assets/full.png", MAX_ASSET_BYTES);
    put_size("assets/over.png", MAX_ASSET_BYTES + 1);
    const std::string url = read("assets/full.png")["data_url"];
    EXPECT_EQ(url, "data:image/png;base64," + base::base64_encode(std::string(MAX_ASSET_BYTES, 'x')));
    bool opened = false;
    EXPECT_EQ(refusal_of("assets/over.png", [&](std::string_view) { opened = true; }), MSG_ASSET_TOO_LARGE);
    EXPECT_FALSE(opened);
}

TEST_F(UiAssets, LinksHardLinksAndOtherKindsOfEntryAreRefused) {
    put("assets/real.png", "x");
    put("outside.png", "o");
    fs::create_symlink(assets / "real.png", assets / "soft.png");
    fs::create_directories(assets / "inner");
    fs::create_directory_symlink(assets / "inner", assets / "alias");
    put("assets/inner/in.png", "i");
    put("assets/hard.png", "h");
    fs::create_hard_link(assets / "hard.png", dir / "elsewhere.png");
    fs::create_directories(assets / "folder.png");

    EXPECT_EQ(refusal_of("assets/soft.png"), MSG_ASSET_LINKED);
    EXPECT_EQ(refusal_of("assets/alias/in.png"), MSG_ASSET_LINKED);
    EXPECT_EQ(refusal_of("assets/hard.png"), MSG_ASSET_NOT_REGULAR);
    EXPECT_EQ(refusal_of("assets/folder.png"), MSG_ASSET_NOT_REGULAR);
    EXPECT_THROW(read("assets/missing.png"), fs::filesystem_error);
}

TEST_F(UiAssets, ALinkAboveTheResourcesIsRefusedToo) {
    put("assets/x.png", "x");
    fs::create_directory_symlink(resources, dir / "via-link");
    EXPECT_THROW(read_ui_asset(json{{"path", "assets/x.png"}}, dir / "via-link"), MiniError);
}

TEST_F(UiAssets, AFileReplacedBetweenCheckAndOpenIsRefused) {
    put("assets/x.png", "first");
    put("spare.png", "other");
    // Same size, different file.
    EXPECT_EQ(refusal_of("assets/x.png",
                      [&](std::string_view step) {
                          if (step == "checked") fs::rename(resources / "web-ui" / "spare.png", assets / "x.png");
                      }),
              MSG_ASSET_PATH_CHANGED);

    put("assets/y.png", "y");
    put("decoy.png", "d");
    EXPECT_EQ(refusal_of("assets/y.png",
                      [&](std::string_view step) {
                          if (step != "checked") return;
                          fs::remove(assets / "y.png");
                          fs::create_symlink(resources / "web-ui" / "decoy.png", assets / "y.png");
                      }),
              MSG_ASSET_PATH_CHANGED);

    // A folder on the way swapped for a link to the very same folder: the
    // open file is unchanged, only the path test can see it.
    put("assets/sub/z.png", "z");
    EXPECT_EQ(refusal_of("assets/sub/z.png",
                         [&](std::string_view step) {
                             if (step != "checked") return;
                             fs::rename(assets / "sub", assets / "moved");
                             fs::create_directory_symlink(assets / "moved", assets / "sub");
                         }),
              MSG_ASSET_PATH_CHANGED);
}

TEST_F(UiAssets, AFileThatChangesWhileItIsReadIsRefused) {
    put("assets/grow.png", "abc");
    EXPECT_EQ(refusal_of("assets/grow.png",
                      [&](std::string_view step) {
                          if (step != "opened") return;
                          std::ofstream(assets / "grow.png", std::ios::app) << "more";
                      }),
              MSG_ASSET_CONTENT_CHANGED);

    put("assets/same.png", "abc");
    EXPECT_EQ(refusal_of("assets/same.png",
                      [&](std::string_view step) {
                          if (step != "opened") return;
                          const auto when = fs::last_write_time(assets / "same.png");
                          std::ofstream(assets / "same.png", std::ios::in | std::ios::out) << "xyz";
                          fs::last_write_time(assets / "same.png", when + std::chrono::seconds(1));
                      }),
              MSG_ASSET_CONTENT_CHANGED);
}

}  // namespace
