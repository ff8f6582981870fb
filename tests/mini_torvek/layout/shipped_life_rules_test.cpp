// The shipped data of the life-skill calculators: every file loads, says it
// is synthetic and agrees with the catalogs it serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "life_fixtures.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/source_gather_detail.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/source_processing_capacity.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using life_fixtures::canvas;
using nlohmann::json;

const fs::path RESOURCES = fs::path(TORVEK_SOURCE_DIR) / "resources";

json read(const fs::path& p) { return base::read_json_file_strict(p); }

bool synthetic(const json& document) {
    return document.value("provenance", "").find("NOT measured") != std::string::npos;
}

std::vector<std::string> catalog_node_ids() {
    std::vector<std::string> ids;
    const json catalog = read(RESOURCES / "gather_catalog.json");
    for (const json& group : catalog["groups"]) {
        for (const json& node : group["nodes"]) ids.push_back(node["id"]);
    }
    return ids;
}

TEST(ShippedLifeRules, DetailRulesCoverEveryCatalogNodeAndPlaceItsCard) {
    const auto source = GatherDetailSource::load(RESOURCES / "ui-rules" / "source-gather-detail.json");
    EXPECT_TRUE(synthetic(source->document()));
    const auto scope = execution_rules::use_snapshot(
        life_fixtures::snapshot_of(read(RESOURCES / "ui-rules" / "fixed-geometry.json")["values"]));
    for (const CanvasContext& ctx : {canvas(1920, 1080), canvas(1080, 1920), canvas(2880, 1620, 1.5)}) {
        for (const std::string& node : catalog_node_ids()) {
            const GatherDetailParent card = source->prepared_parent(ctx, node);
            EXPECT_TRUE(ctx.root_rect().contains(card.card)) << node;
            // The thumbnail exclusion of the shipped rule lies inside the card.
            const auto thumbnail = prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), card.card)[0];
            EXPECT_TRUE(card.card.contains(ctx.viewport().normalized_rect(thumbnail))) << node;
        }
    }
}

TEST(ShippedLifeRules, CalibrationHoldsExactlyTheCatalogNodesWithPositiveHeights) {
    const json measurements = load_detail_measurements(RESOURCES / "gather-detail-calibration.json");
    EXPECT_TRUE(synthetic(measurements));
    std::set<std::string> calibrated;
    for (const auto& [node, row] : measurements["items"].items()) {
        calibrated.insert(node);
        EXPECT_GT(row["frame_height_ui"].get<double>(), 0) << node;
    }
    const auto ids = catalog_node_ids();
    EXPECT_EQ(calibrated, std::set<std::string>(ids.begin(), ids.end()));
}

TEST(ShippedLifeRules, CapacityTableServesEveryProcessingGroupWithinTheQueueLimit) {
    const fs::path table = RESOURCES / "processing-facility-capacity.json";
    const json shipped = read(table);
    EXPECT_TRUE(synthetic(shipped));
    const json catalog = read(RESOURCES / "processing_catalog.json");
    for (const json& group : catalog["groups"]) {
        const auto first = slot_capacity(group["id"], 1, table);
        ASSERT_TRUE(first) << group["id"];
        EXPECT_GE(*first, 1);
    }
    for (const auto& [group, entry] : shipped["groups"].items()) {
        for (const auto& [level, count] : entry["levels"].items()) EXPECT_LE(count.get<int>(), 7) << group << level;
    }
}

TEST(ShippedLifeRules, DefaultPackPlacesTheLandscapeCollectButtonForEveryQueueCount) {
    const RulePack pack = load_rule_pack(RESOURCES / "ui-rules" / "default.json");
    const CanvasContext ctx = canvas(1920, 1080);
    for (int count = 1; count <= 7; ++count) {
        const json state = {{"queue_count", count}, {"facility_ready", true}, {"full_safe_area", true},
                            {"collect_enabled", true}};
        const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.collect", state, &pack);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0].second.visible()) << count;
        EXPECT_TRUE(rows[0].second.metadata()["queue_bounds"].is_array()) << count;
    }
}

}  // namespace
}  // namespace mini_torvek
