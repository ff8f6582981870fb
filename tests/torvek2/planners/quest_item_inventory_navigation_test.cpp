// The inventory navigation source and the checks it passes before any
// view reads through it: the story file's client build and markup source,
// and its dependencies, which never lead outside the data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "source_view_kit.hpp"
#include "torvek2/planners/quest_item_inventory_navigation.hpp"
#include "torvek2/planners/story_ui_observer.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace nav = inventory_navigation;
namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MemoryValueError;
using nlohmann::json;

TEST(InventoryNavigationSource, TheShippedSourceAgreesWithTheShippedStoryFile) {
    const paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    const RootDocument source = nav::checked_navigation_source(testing::shipped_source(story_ui::SOURCE_REF));
    EXPECT_EQ(source.source_hash, base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(nav::SOURCE_REF))));
    // Non-ASCII characters are escaped before the digest.
    EXPECT_EQ(nav::digest({{"b", 1}, {"a", "한"}}), base::sha256_hex(std::string("{\"a\":\"\\ud55c\",\"b\":1}")));
}

// A data root of its own: the shipped navigation source with the
// dependencies a case names, beside files a dependency may point at.
struct InventoryNavigationRoot {
    fixtures::TempDir dir;
    fs::path root = dir / "engine";
    paths::RootSourceScope scope{[this] { return root; }};
    json story = testing::shipped_source(story_ui::SOURCE_REF);
    json source = testing::shipped_source(nav::SOURCE_REF);
    std::string bytes = "{\"rows\": [1, 2]}";

    InventoryNavigationRoot() {
        fs::create_directories(root / "data/shared");
        fixtures::write_text(root / "data/shared/dep.json", bytes);
        fixtures::write_text(dir / "outside.json", bytes);
        fs::create_directory_symlink(root / "data/shared", root / "data/linked");
        fs::create_symlink(root / "data/shared/dep.json", root / "data/dep-link.json");
    }
    std::string sha() const { return base::sha256_hex(bytes); }
    RootDocument check() {
        fixtures::write_text(root / std::string(nav::SOURCE_REF), source.dump());
        return nav::checked_navigation_source(story);
    }
};

TEST(InventoryNavigationSource, ADependencyIsReadOnlyInsideTheDataRoot) {
    struct Case {
        std::string name;
        std::function<std::string(InventoryNavigationRoot&)> path;  // the dependency path
        bool right_digest;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"a file of the data root", [](InventoryNavigationRoot&) { return "data/shared/dep.json"; }, true, true},
        {"the same file of another digest", [](InventoryNavigationRoot&) { return "data/shared/dep.json"; }, false, false},
        {"a missing file", [](InventoryNavigationRoot&) { return "data/shared/none.json"; }, true, false},
        {"climbing out of the root", [](InventoryNavigationRoot&) { return "../outside.json"; }, true, false},
        {"climbing back in", [](InventoryNavigationRoot&) { return "data/../data/shared/dep.json"; }, true, false},
        {"an absolute path", [](InventoryNavigationRoot& r) { return (r.dir / "outside.json").string(); }, true, false},
        {"through a linked folder", [](InventoryNavigationRoot&) { return "data/linked/dep.json"; }, true, false},
        {"a linked file", [](InventoryNavigationRoot&) { return "data/dep-link.json"; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationRoot r;
        const std::string path = c.path(r);
        r.source["dependencies"] = {{path, c.right_digest ? r.sha() : std::string(64, '0')}};
        if (c.passes) {
            EXPECT_NO_THROW(r.check());
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { r.check(); }), std::string(nav::MSG_DEPENDENCY) + path);
        }
    }
}

TEST(InventoryNavigationSource, ASourceOfAnotherBuildOrMarkupIsRefused) {
    struct Case {
        std::string name;
        std::function<void(json& story)> change;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"another metadata build", [](json& s) { s["metadata_sha256"] = std::string(64, 'a'); }, nav::MSG_SOURCE_REVISION},
        {"another assembly build", [](json& s) { s["game_assembly_sha256"] = std::string(64, 'b'); }, nav::MSG_SOURCE_REVISION},
        {"another markup source", [](json& s) { s["mmml"]["source_sha256"] = std::string(64, 'c'); }, nav::MSG_MMML_REVISION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationRoot r;
        c.change(r.story);
        EXPECT_EQ(error_text<MemoryValueError>([&] { r.check(); }), c.message);
    }
}

}  // namespace
}  // namespace torvek2
