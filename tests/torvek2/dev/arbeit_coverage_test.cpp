#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/dev/arbeit_coverage.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

// Two quests whose objectives reach every compiled operator between them;
// quest 2 holds the only processing (alter) objective.
json full_catalog() {
    json first = {{"id", 1}, {"steps", json::array()}};
    json objectives = json::array();
    for (const char* kind : {"hold", "deliver", "talk", "report_to_npc", "move", "inspect", "craft", "dungeon_clear",
                             "read_story", "gather"}) {
        objectives.push_back({{"kind", kind}, {"goal", 1}});
    }
    objectives.push_back({{"goal", 1}});  // no kind: unresolved
    first["steps"].push_back({{"id", 1}, {"objectives", objectives}});
    json second = {{"id", 2}, {"steps", {{{"id", 1}, {"objectives", {{{"kind", "alter"}, {"goal", 1}}}}}}}};
    return {{"quests", {first, second}}};
}

TEST(ImplementationCoverage, OneRowPerCompiledOperator) {
    const json report = coverage(full_catalog()).to_json();
    EXPECT_EQ(report["schema"], "torvek.arbeit-implementation-coverage.v1");
    EXPECT_EQ(report["operator_types"], 20);
    EXPECT_EQ(report["graphs"], 2);
    EXPECT_EQ(report["denominator"]["observed_objectives"], 12);
    ASSERT_EQ(report["rows"].size(), 20u);
    std::int64_t nodes = 0;
    std::vector<std::string> not_applicable;
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
        const json& row = report["rows"][i];
        EXPECT_EQ(row["op"], PROFILES[i].op);
        EXPECT_EQ(row["coordinates"], row["input_connected"]);
        if (row["coordinates"] == "not_applicable") not_applicable.push_back(row["op"]);
        EXPECT_EQ(row["live_test_ready"], false);
        nodes += row["nodes"].get<std::int64_t>();
    }
    EXPECT_EQ(not_applicable, (std::vector<std::string>{"context.identify", "quest.offer", "quest.accepted",
                                                        "quest.step_complete", "quest.completed"}));
    EXPECT_EQ(report["nodes"], nodes);
    EXPECT_EQ(report["rows"][4]["nodes"], 2);  // quest.accepted once per quest
    EXPECT_EQ(report["groups"], json::parse(R"({
      "concrete_planner": {"operator_types": 7, "nodes": 9},
      "typed_state": {"operator_types": 3, "nodes": 6},
      "conditional_planner": {"operator_types": 10, "nodes": 13},
      "proposal_bridge": {"operator_types": 0, "nodes": 0}})"));
    ASSERT_EQ(report["runtime_rows"].size(), 1u);
    EXPECT_EQ(report["runtime_rows"][0]["op"], "objective.use_quest_item");
    EXPECT_EQ(report["runtime_rows"][0]["coordinates"], "partial");
    EXPECT_EQ(report["runtime_rows"][0]["nodes"], 0);
    EXPECT_EQ(report["runtime_only_operator_types"], 1);
    EXPECT_EQ(report["whole_live_routes_ready"], 0);

    // No new operator, but one that no quest uses any more: refused all the same.
    json without_alter = full_catalog();
    without_alter["quests"].erase(1);
    EXPECT_EQ(fixtures::error_text([&] { coverage(without_alter); }),
              "New graph operator needs explicit implementation coverage");
}

TEST(ImplementationCoverage, ChangedPathsMapToCapabilities) {
    const json catalog = full_catalog();
    const struct {
        const char* path;
        std::string changed;
        std::vector<std::string> capabilities;
    } cases[] = {
        {"data\\arbeit-ui-map.json", "data/arbeit-ui-map.json", {"ui"}},
        {"./data/arbeit-catalog.json", "data/arbeit-catalog.json", {"catalog"}},
        {"././data/arbeit-catalog.json", "./data/arbeit-catalog.json", {}},
        {"map", "map", {"map"}},
        {"src/torvek2/observers/map_quest_accept_observer.cpp", "src/torvek2/observers/map_quest_accept_observer.cpp",
         {"map-quest-card"}},
        {"src/torvek2/observers/ui_observer.hpp", "src/torvek2/observers/ui_observer.hpp", {"ui"}},
        {"src/torvek2/ui/ui.cpp", "src/torvek2/ui/ui.cpp", {"continuous-runner"}},
        {"src/torvek2/ui/map_memory.cpp", "src/torvek2/ui/map_memory.cpp", {"map"}},
        {"docs/map_memory.cpp", "docs/map_memory.cpp", {}},
        {"src\\torvek2\\planners\\material_return.cpp", "src/torvek2/planners/material_return.cpp", {"material-supply"}},
        {"data/arbeit-quest-ui-r3/source-pins.json", "data/arbeit-quest-ui-r3/source-pins.json",
         {"dialogue-effects", "native-control-input"}},
        {"README.md", "README.md", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const json report = update_impact({c.path}, catalog);
        EXPECT_EQ(report["changed"], json({c.changed}));
        EXPECT_EQ(report["capabilities"], json(c.capabilities));
        EXPECT_EQ(report["unclassified"], c.capabilities.empty() ? json({c.changed}) : json::array());
        if (c.capabilities.empty()) {
            EXPECT_EQ(report["operations"], json::array());
            EXPECT_EQ(report["quest_ids"], json::array());
            EXPECT_EQ(report["requirements"], json::array());
        }
        EXPECT_EQ(report["modifies_files"], false);
    }

    const json scroll = update_impact({"data/r7-scroll-source/a.json", "data/arbeit-recipe-scroll/b.json", "nowhere"}, catalog);
    EXPECT_EQ(scroll["capabilities"], json({"collection-scroll-axis", "recipe-scroll"}));
    EXPECT_EQ(scroll["operations"], json({"dialogue.accept", "inventory.hold", "life.alter", "life.craft", "move.target",
                                          "objective.use_quest_item"}));
    EXPECT_EQ(scroll["runtime_operations"], json({"objective.use_quest_item"}));
    EXPECT_EQ(scroll["quest_ids"], json({1, 2}));
    EXPECT_EQ(scroll["requirements"], json({"AR-03", "AR-04", "AR-06", "AR-07", "AR-08", "AR-11"}));
    EXPECT_EQ(scroll["unclassified"], json({"nowhere"}));

    // Only the alter quest carries a processing node.
    EXPECT_EQ(update_impact({"data/arbeit-life/x.json"}, catalog)["quest_ids"], json({1, 2}));
    const json ui = update_impact({"data/arbeit-ui-map.json"}, catalog);
    EXPECT_EQ(ui["runtime_operations"], json::array());
    const json all = update_impact({"data/arbeit-bag/x.json"}, catalog);
    EXPECT_EQ(all["operations"].size(), 21u);
    EXPECT_EQ(all["runtime_operations"], json({"objective.use_quest_item"}));
}

TEST(ImplementationCoverage, TablesHoldWhatTheReportsRelyOn) {
    EXPECT_EQ(CAPABILITIES.size(), 30u);
    std::set<std::string_view> operators;
    for (const Profile& p : PROFILES) operators.insert(p.op);
    for (const Profile& p : RUNTIME_PROFILES) operators.insert(p.op);
    EXPECT_EQ(operators.size(), 21u);
    for (const Capability& capability : CAPABILITIES) {
        SCOPED_TRACE(capability.key);
        EXPECT_NE(capability.all_operators, !capability.operators.empty());
        for (std::string_view op : capability.operators) EXPECT_TRUE(operators.contains(op)) << op;
        for (std::string_view id : capability.requirements) EXPECT_TRUE(id.size() == 5 && id.starts_with("AR-")) << id;
    }
}

}  // namespace
}  // namespace torvek2
