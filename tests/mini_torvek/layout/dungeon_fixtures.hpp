#pragma once
// Small rule data for the dungeon-side calculator tests: execution-rules
// geometry with round numbers and the rule files of a resource folder.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek::dungeon_fixtures {

inline nlohmann::json geometry_values() {
    using nlohmann::json;
    return {
        {"coordinates.dungeon.abyss.footer",
         {{"landscape_column_width", 752}, {"group_width", 600}, {"bottom", 40}, {"height", 80}, {"gap", 20},
          {"left_fraction", 0.25}}},
        {"coordinates.dungeon.goddess.category",
         {{"content_widths_ui", {200, 180}},
          {"padding_ui", {20, 16}},
          {"text_min_width_ui", 100},
          {"help_raycast_outset_ui", 4},
          {"help_size_ui", {32, 32}},
          {"origin_ui", {40, 100}},
          {"height_ui", 64},
          {"spacing_ui", 12},
          {"content_width_basis", "fixture caption widths"}}},
        {"coordinates.dungeon.goddess.entry_back", {{"rect_ui", {10, 20, 80, 60}}, {"source", "fixture/back"}}},
        {"coordinates.dungeon.goddess.portrait_colleague",
         {{"anchored_position_ui", {0, -100}}, {"size_ui", {600, 60}}, {"pivot", {0.5, 1}}, {"content_top_ui", 200}}},
        {"coordinates.dungeon.stage.layout",
         {{"cell", {100, 80}},
          {"boss_scale", {1.5, 2}},
          {"entry_margin", 20},
          {"groups", json::array({{{"order", 1}, {"stage_types", {0, 0, 0, 1}}}})},
          {"parent_width", 700},
          {"card_height", 200},
          {"card_spacing", 20},
          {"graph_center_y", 100},
          {"normal_interior", {10, 10, 80, 60}},
          {"boss_interior", {5, 5, 140, 150}},
          {"interior_basis", "fixture interiors"}}},
        {"coordinates.dungeon.stage.symbols", {{"룬다", "A"}, {"페카 고분 심층", "A"}, {"시험", "B"}}},
        {"coordinates.dungeon.stage.portrait_calibration", {{"dungeon:시험", {{"1-2", {0, 0, 50, 40}}}}}},
    };
}

// Every Hangul syllable is one em (20 UI units at the chips' size 20).
inline nlohmann::json text_metrics() {
    return {{"units_per_em", 1000},
            {"advances", {{" ", 250}}},
            {"ranges", nlohmann::json::array({nlohmann::json::array({44032, 55203, 1000})})},
            {"source", "fixture metrics"},
            {"font_sha256", std::string(64, '1')},
            {"font_stack_sha256", std::string(64, '2')}};
}

inline nlohmann::json abyss_difficulties() {
    return {{"difficulties",
             {{{"role", "beginner"}, {"label", "입문"}},
              {{"role", "hard"}, {"label", "어려움"}},
              {{"role", "hell"}, {"label", "지옥"}}}}};
}

// The role names of a scene, in production order.
inline std::vector<std::string> roles_of(const RoleGeometries& rows) {
    std::vector<std::string> out;
    for (const auto& [role, _] : rows) out.push_back(role);
    return out;
}

// The fixture rules in force and the fixture rule files in place.
class DungeonRules {
public:
    DungeonRules() : scope_(execution_rules::use_snapshot(fixtures::rule_snapshot(geometry_values()))) {
        resources.write_rule("source-text-metrics.json", text_metrics());
        resources.write_rule("source-abyss-difficulties.json", abyss_difficulties());
    }
    fixtures::ResourceFolder resources;

private:
    execution_rules::SnapshotScope scope_;
};

}  // namespace mini_torvek::dungeon_fixtures
