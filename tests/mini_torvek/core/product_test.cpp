#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/product.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mini_torvek;
using nlohmann::json;

json good_identity() {
    return {{"schema", 1},
            {"product", "main"},
            {"product_name", "torvek-app"},
            {"product_number", 27},
            {"executable", "torvek-app.exe"},
            {"version_epoch", 2},
            {"version", "1.1.0"},
            {"shared_core_version", "1.1.0"},
            {"revision", "release-main-20261023-022827"},
            {"release_id", "release-main-20261023-022827"},
            {"update_id", "release-main-20261023-022827"},
            {"extra", {{"kept", true}}}};
}

std::string refusal(const json& doc) {
    return fixtures::error_text<std::invalid_argument>([&] { validate_identity(doc); }, "");
}

TEST(ProductIdentity, ValidatesByTheFirstFailingRule) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"valid", [](json&) {}, ""},
        {"pre-release suffix", [](json& d) { d["version"] = "1.2.3-rc.1-x"; }, ""},
        {"single zero parts", [](json& d) { d["shared_core_version"] = "0.0.0"; }, ""},
        {"other edition", [](json& d) { d["product"] = "mini"; }, MSG_IDENTITY_MISMATCH},
        {"wrong schema", [](json& d) { d["schema"] = 2; }, MSG_IDENTITY_MISMATCH},
        {"schema as boolean", [](json& d) { d["schema"] = true; }, MSG_IDENTITY_MISMATCH},
        {"number as text", [](json& d) { d["product_number"] = "27"; }, MSG_IDENTITY_MISMATCH},
        {"executable", [](json& d) { d["executable"] = "torvek-app"; }, MSG_IDENTITY_MISMATCH},
        {"epoch", [](json& d) { d["version_epoch"] = 1; }, MSG_IDENTITY_MISMATCH},
        {"missing name", [](json& d) { d.erase("product_name"); }, MSG_IDENTITY_MISMATCH},
        {"leading zero", [](json& d) { d["version"] = "1.01.0"; }, MSG_VERSION_FORM},
        {"two parts", [](json& d) { d["version"] = "1.1"; }, MSG_VERSION_FORM},
        {"empty suffix", [](json& d) { d["version"] = "1.1.0-"; }, MSG_VERSION_FORM},
        {"bad suffix", [](json& d) { d["version"] = "1.1.0-a_b"; }, MSG_VERSION_FORM},
        {"core version number", [](json& d) { d["shared_core_version"] = 1; }, MSG_VERSION_FORM},
        {"missing revision", [](json& d) { d.erase("revision"); }, MSG_REVISION_FORM},
        {"revision of other product", [](json& d) { d["revision"] = "release-mini-20261023-022827"; },
         MSG_REVISION_FORM},
        {"short revision", [](json& d) { d["revision"] = "release-main-2026102-022827"; }, MSG_REVISION_FORM},
        {"update id differs", [](json& d) { d["update_id"] = "release-main-20261023-022828"; },
         MSG_REVISION_DIFFERS},
        {"release id missing", [](json& d) { d.erase("release_id"); }, MSG_REVISION_DIFFERS},
    };
    for (const auto& c : cases) {
        json doc = good_identity();
        c.edit(doc);
        EXPECT_EQ(refusal(doc), c.message) << c.name;
    }
    EXPECT_EQ(refusal(json::array()), MSG_IDENTITY_MISMATCH);
    EXPECT_EQ(validate_identity(good_identity())["extra"]["kept"], true);
}

TEST(ProductIdentity, TheOtherEditionValidatesAgainstItsOwnRow) {
    json doc = good_identity();
    doc["product"] = "mini";
    doc["product_name"] = "Torvek 미니 26호";
    doc["product_number"] = 26;
    doc["executable"] = "Torvek 미니 26호.exe";
    for (const char* k : {"revision", "release_id", "update_id"}) doc[k] = "release-mini-20261023-022827";
    EXPECT_NO_THROW(validate_identity(doc, "mini"));
    EXPECT_THROW(validate_identity(doc, "nope"), std::invalid_argument);
}

TEST(ProductIdentity, TheShippedProductInfoIsValid) {
    const json doc = base::read_json_file_strict(fs::path(TORVEK_SOURCE_DIR) / "resources/product-info.json");
    EXPECT_NO_THROW(validate_identity(doc));
    EXPECT_EQ(doc["version"], PACKAGE_VERSION);
    EXPECT_EQ(doc["revision"], PACKAGE_REVISION);
    EXPECT_EQ(current_product(), "main");
}

TEST(ProductIdentity, WindowTitleFollowsTheShownResources) {
    fixtures::TempDir dir;
    const fixtures::ResourceRootScope res(dir / "own");
    json own = good_identity();
    own["version"] = "1.1.0";
    fixtures::write_text(dir / "own/product-info.json", own.dump());
    EXPECT_EQ(window_title(), "torvek-app v1.1.0");

    json update = good_identity();
    update["version"] = "1.2.0-beta.1";
    fixtures::write_text(dir / "update/product-info.json", update.dump());
    EXPECT_EQ(window_title(dir / "update"), "torvek-app v1.2.0-beta.1");

    fixtures::write_text(dir / "legacy/engine-release.json", R"({"product":"main","version":"2.1.27"})");
    EXPECT_EQ(window_title(dir / "legacy"), "torvek-app (이전 체계 v2.1.27)");
    fixtures::write_text(dir / "newer/engine-release.json", R"({"product":"main","version":"2.1.28"})");
    EXPECT_EQ(window_title(dir / "newer"), "torvek-app v1.1.0");
    fixtures::write_text(dir / "other/engine-release.json", R"({"product":"mini","version":"2.1.27"})");
    EXPECT_EQ(window_title(dir / "other"), "torvek-app v1.1.0");

    json bad = good_identity();
    bad["update_id"] = "release-main-20261023-000000";
    fixtures::write_text(dir / "bad/product-info.json", bad.dump());
    EXPECT_THROW(window_title(dir / "bad"), std::invalid_argument);
    fixtures::write_text(dir / "own/product-info.json", R"({"schema":1,"schema":1})");
    EXPECT_THROW(identity(), base::JsonError);
}

TEST(ProductIdentity, LegacyRemovalsAndExecutableNames) {
    EXPECT_EQ(legacy_removals("main"), (std::set<std::string>{"Torvek.exe", "mcp/Torvek-MCP.exe"}));
    EXPECT_EQ(legacy_removals("mini"), (std::set<std::string>{"Torvek-미니.exe", "Torvek-미니-구성요소.exe"}));
    EXPECT_THROW(legacy_removals("x"), std::invalid_argument);
    EXPECT_TRUE(same_executable_name("torvek-app", "torvek-app.exe"));
    EXPECT_FALSE(same_executable_name("torvek-app.exe", "torvek-app.exe"));
    EXPECT_FALSE(same_executable_name("Torvek", "torvek-app.exe"));
}

}  // namespace
