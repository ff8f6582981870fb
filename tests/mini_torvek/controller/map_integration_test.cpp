// The map bundles as the controller finds and serves them: the two roots in
// name order with linked and wandering folders skipped and listed, the
// start-up order, and icons and images checked and hashed on each request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/map_bundle.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/map_integration.hpp"
#include "torvek_map/contracts.hpp"

namespace mini_torvek::map_integration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path SHIPPED_BUNDLE = fixtures::shipped_resources() / "map-module" / "bundles" / "synthetic-erinn";

// A copy of the shipped bundle in `folder`, its manifest changed by `edit`
// and the bundle's digests written again.
void copy_bundle(const fs::path& folder, const std::function<void(json& manifest, const fs::path& folder)>& edit = {}) {
    fs::create_directories(folder);
    fs::copy(SHIPPED_BUNDLE, folder, fs::copy_options::recursive);
    if (!edit) return;
    fixtures::edit_map_manifest(folder, [&](json& manifest) { edit(manifest, folder); });
}

std::vector<std::string> keys(const std::vector<BundleRoot>& roots) {
    std::vector<std::string> out;
    for (const BundleRoot& r : roots) out.push_back(r.key);
    return out;
}

TEST(MapBundleRoots, LinkedOrWanderingFoldersAreSkippedAndTheRestLoad) {
    fixtures::TempDir resources, data, elsewhere;
    copy_bundle(resources / "map-module" / "bundles" / "b-ship");
    copy_bundle(data / "map-bundles" / "a-mine");
    copy_bundle(data / "map-bundles" / "c-mine");
    fs::create_directories(data / "map-bundles" / "d-empty");  // no bundle.json: not a bundle
    copy_bundle(elsewhere / "linked");
    fs::create_directory_symlink(elsewhere / "linked", data / "map-bundles" / "e-link");
    copy_bundle(data / "map-bundles" / "f-inner");
    fs::create_directory_symlink(data / "map-bundles" / "f-inner", data / "map-bundles" / "g-alias");

    const BundleScan scan = find_bundle_roots(resources.path(), data.path());
    EXPECT_EQ(keys(scan.roots), (std::vector<std::string>{"bundled:b-ship", "local:a-mine", "local:c-mine", "local:f-inner"}));
    EXPECT_EQ(scan.errors, (std::vector<std::pair<std::string, std::string>>{
                               {"local:e-link", std::string(MSG_BUNDLE_NOT_PLAIN)},
                               {"local:g-alias", std::string(MSG_BUNDLE_NOT_PLAIN)}}));
    for (const BundleRoot& root : scan.roots) EXPECT_NO_THROW(torvek_map::Atlas atlas(root.folder)) << root.key;

    // A linked data folder for bundles: every folder below it is skipped.
    fixtures::TempDir linked_data;
    fs::create_directory_symlink(data / "map-bundles", linked_data / "map-bundles");
    const BundleScan below = find_bundle_roots(resources.path(), linked_data.path());
    EXPECT_EQ(keys(below.roots), (std::vector<std::string>{"bundled:b-ship"}));
    EXPECT_EQ(below.errors.size(), 6u);
    for (const auto& [key, error] : below.errors) EXPECT_EQ(error, MSG_BUNDLE_NOT_PLAIN) << key;

    // Nothing at all is no error.
    fixtures::TempDir none;
    EXPECT_TRUE(find_bundle_roots(none.path(), none.path()).roots.empty());
}

TEST(MapBundleRoots, StartUpTriesTheSavedKeyThenTheOthersDescending) {
    const std::vector<BundleRoot> roots{{"bundled:a", {}}, {"bundled:b", {}}, {"local:a", {}}, {"local:z", {}}};
    EXPECT_EQ(keys(start_order(roots, "bundled:a")),
              (std::vector<std::string>{"bundled:a", "local:z", "local:a", "bundled:b"}));
    EXPECT_EQ(keys(start_order(roots, "local:gone")),
              (std::vector<std::string>{"local:z", "local:a", "bundled:b", "bundled:a"}));
}

TEST(MapBundleServing, IconsAndImagesAreCheckedOnEveryRequest) {
    {
        const torvek_map::Atlas atlas(SHIPPED_BUNDLE);
        const json view = bundle_view(atlas);
        EXPECT_EQ(view["bundle"]["bundle_id"], "synthetic-erinn-1");
        const std::string icon = view["icons"]["npc"]["data_url"];
        EXPECT_EQ(icon.rfind("data:image/png;base64,", 0), 0u);
        EXPECT_EQ(base::base64_decode_strict(icon.substr(22)), fixtures::read_text(SHIPPED_BUNDLE / "assets" / "icons" / "npc.png"));
        const std::string image = bundle_image(atlas, "TirChonaill")["data_url"];
        EXPECT_EQ(image.rfind("data:image/png;base64,", 0), 0u);
    }
    const struct {
        std::string what;
        std::function<void(json&, const fs::path&)> edit;
        std::function<json(const torvek_map::Atlas&)> serve;
        std::string message;  // empty: served
        std::string mime = "image/png";
    } cases[] = {
        {"an upper-case PNG icon suffix",
         [](json& m, const fs::path& f) {
             fs::rename(f / "assets/icons/npc.png", f / "assets/icons/npc.PNG");
             m["icons"]["npc"]["path"] = "assets/icons/npc.PNG";
         },
         bundle_view, std::string(MSG_ICON_FORM)},
        {"an icon outside the icons folder",
         [](json& m, const fs::path&) { m["icons"]["npc"]["path"] = "assets/maps/tirchonaill.png"; }, bundle_view,
         std::string(MSG_ICON_FORM)},
        {"an icon of another digest", [](json& m, const fs::path&) { m["icons"]["npc"]["sha256"] = std::string(64, 'b'); },
         bundle_view, std::string(MSG_ICON_HASH)},
        {"an upper-case WEBP image",
         [](json& m, const fs::path& f) {
             fs::rename(f / "assets/maps/tirchonaill.png", f / "assets/maps/tirchonaill.WEBP");
             m["maps"][0]["image"] = "assets/maps/tirchonaill.WEBP";
         },
         [](const torvek_map::Atlas& a) { return bundle_image(a, "TirChonaill"); }, "", "image/webp"},
        {"a JPEG image",
         [](json& m, const fs::path& f) {
             fs::rename(f / "assets/maps/tirchonaill.png", f / "assets/maps/tirchonaill.jpg");
             m["maps"][0]["image"] = "assets/maps/tirchonaill.jpg";
         },
         [](const torvek_map::Atlas& a) { return bundle_image(a, "TirChonaill"); }, std::string(MSG_IMAGE_FORM)},
        {"an image outside the assets",
         [](json& m, const fs::path&) { m["maps"][0]["image"] = "data/coordinates.json"; },
         [](const torvek_map::Atlas& a) { return bundle_image(a, "TirChonaill"); }, std::string(MSG_IMAGE_RANGE)},
        {"an image changed on disk",
         [](json&, const fs::path& f) { fixtures::write_text(f / "assets/maps/tirchonaill.png", "another picture"); },
         [](const torvek_map::Atlas& a) { return bundle_image(a, "TirChonaill"); },
         std::string(torvek_map::MSG_IMAGE_HASH)},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        copy_bundle(dir / "bundle", c.edit);
        const torvek_map::Atlas atlas(dir / "bundle");
        if (c.message.empty()) {
            const std::string url = c.serve(atlas)["data_url"];
            EXPECT_EQ(url.rfind("data:" + c.mime + ";base64,", 0), 0u) << c.what;
        } else {
            EXPECT_EQ(fixtures::error_text<torvek_map::MapRequestError>([&] { c.serve(atlas); }), c.message) << c.what;
        }
    }
}

}  // namespace
}  // namespace mini_torvek::map_integration
