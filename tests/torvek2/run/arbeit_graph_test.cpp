#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/source_integrity.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json quest(json steps, json sources = json::array({"quest:src"})) {
    return {{"id", 77}, {"name", "AB_Test"}, {"title", "시험"}, {"acceptance_npc", "Nao"}, {"availability", {{"lv", 1}}},
            {"reward_group", 9}, {"sources", std::move(sources)}, {"steps", std::move(steps)}};
}

TEST(ArbeitGraph, ObjectiveKindsNameTheirOperationAndNothingElse) {
    const struct {
        json objective;
        const char* op;
        json hint;
    } cases[] = {
        {{{"kind", "hold"}}, "inventory.hold", "hold"},
        {{{"kind", "deliver"}}, "objective.deliver", "deliver"},
        {{{"kind", "talk"}}, "dialogue.talk", "talk"},
        {{{"kind", "report_to_npc"}}, "dialogue.report", "report_to_npc"},
        {{{"kind", "move"}}, "objective.move", "move"},
        {{{"kind", "inspect"}}, "objective.inspect", "inspect"},
        {{{"kind", "inspect_or_interact"}}, "objective.inspect", "inspect_or_interact"},
        {{{"kind", "craft"}}, "life.craft", "craft"},
        {{{"kind", "alter"}}, "life.alter", "alter"},
        {{{"kind", "dungeon_clear"}}, "objective.dungeon_clear", "dungeon_clear"},
        {{{"kind", "read_story"}}, "objective.read_story", "read_story"},
        {{{"kind", "gather"}}, "life.gather", "gather"},
        {{{"kind", "unclassified"}}, "objective.unresolved", "unclassified"},
        {{{"kind", "fish"}}, "objective.unresolved", "fish"},
        {{{"goal", 2}}, "objective.unresolved", "unclassified"},
    };
    for (const auto& c : cases) {
        const json graph = compile_quest(quest({{{"id", 5}, {"index", 1}, {"objectives", {c.objective}}}}));
        const json& node = graph["nodes"][5];
        EXPECT_EQ(node["id"], "q77/step5/objective0") << c.objective;
        EXPECT_EQ(node["op"], c.op) << c.objective;
        EXPECT_EQ(node["params"]["display_hint"], c.hint) << c.objective;
        EXPECT_EQ(node["params"]["objective"], c.objective);
        EXPECT_EQ(node["params"]["targets"], json::array());
        EXPECT_EQ(node["params"]["objective_counter_goal"], c.objective.value("goal", json()));
        EXPECT_EQ(node["objective_index"], 0);
        EXPECT_EQ(node["step_id"], 5);
    }
}

TEST(ArbeitGraph, AQuestCompilesToPrefixObjectivesGatesAndSuffix) {
    // Without steps: the seven fixed nodes, and nothing is missing a type.
    const json empty = compile_quest(quest(json::array()));
    std::vector<std::string> ids;
    for (const auto& n : empty["nodes"]) ids.push_back(n["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"q77/context", "q77/offer", "q77/giver", "q77/accept", "q77/accepted",
                                             "q77/reward", "q77/completion"}));
    EXPECT_EQ(empty["objective_count"], 0);
    EXPECT_TRUE(empty["static_program_complete"].get<bool>());
    EXPECT_EQ(empty["schema"], "torvek.arbeit-graph.v1");
    EXPECT_EQ(empty["nodes"][1]["params"],
              json({{"name", "AB_Test"}, {"title", "시험"}, {"static_acceptance_candidate", "Nao"}, {"conditions", {{"lv", 1}}}}));
    for (const auto& n : empty["nodes"]) {
        EXPECT_EQ(n["source_refs"], json::array({"quest:src"})) << n["id"];  // inherited
        EXPECT_EQ(n["transition"], "current_effect_required");
    }

    const json two_steps = quest({{{"id", 1}, {"index", 1},
                                   {"objectives", {{{"kind", "hold"}, {"source_ref", "obj:a"},
                                                    {"typed_descriptor", {{"runtime_action_type", "Hold"}}}},
                                                   {{"kind", "deliver"}}}}},
                                  {{"id", 2}, {"index", 2}, {"objectives", json::array()}}});
    const json graph = compile_quest(two_steps);
    ids.clear();
    for (const auto& n : graph["nodes"]) ids.push_back(n["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"q77/context", "q77/offer", "q77/giver", "q77/accept", "q77/accepted",
                                             "q77/step1/objective0", "q77/step1/objective1", "q77/step1/effect",
                                             "q77/step2/effect", "q77/reward", "q77/completion"}));
    EXPECT_EQ(graph["objective_count"], 2);
    EXPECT_FALSE(graph["static_program_complete"].get<bool>());  // the delivery has no runtime type
    EXPECT_EQ(graph["nodes"][5]["source_refs"], json::array({"obj:a"}));
    EXPECT_EQ(graph["nodes"][6]["source_refs"],
              json::array({{{"asset", "QDBL/QDBLPreloadData.sjon.bin"},
                            {"quest_id", 77},
                            {"step_id", 1},
                            {"objective_index", 1},
                            {"note", "catalog structural path; exact source pointer retained when available"}}}));
    EXPECT_EQ(graph["nodes"][7]["params"]["members"], json::array({"q77/step1/objective0", "q77/step1/objective1"}));
    EXPECT_EQ(graph["step_groups"][0],
              json({{"step_id", 1}, {"display_index", 1}, {"members", {"q77/step1/objective0", "q77/step1/objective1"}},
                    {"gate", "q77/step1/effect"}, {"precedence", "runtime_program_not_in_preload"}, {"branch_rule", nullptr}}));
    // An empty own list inherits too.
    EXPECT_EQ(compile_quest(quest(json::array(), json::array()))["nodes"][0]["source_refs"], json::array());

    // The same definition, the same graph; any change, another fingerprint.
    EXPECT_EQ(compile_quest(two_steps), graph);
    json retitled = two_steps;
    retitled["title"] = "시험 ";
    EXPECT_NE(compile_quest(retitled)["source_fingerprint"], graph["source_fingerprint"]);
    // The digest writes keys sorted with spaced separators and keeps non-ASCII.
    EXPECT_EQ(digest(json{{"b", 1}, {"a", "가"}}), base::sha256_hex("{\"a\": \"가\", \"b\": 1}"));
}

TEST(ArbeitGraph, BundlesRefuseDuplicateIdsAndAuditsFindGaps) {
    const json catalog = {{"quests", {quest(json::array()), quest(json::array())}}};
    EXPECT_EQ(fixtures::error_text([&] { compile_all(catalog); }), "Duplicate quest IDs in source catalog");

    json other = quest({{{"id", 1}, {"index", 1}, {"objectives", {{{"kind", "talk"}}}}}});
    other["id"] = 78;
    const json bundle = compile_all({{"quests", {quest(json::array()), other}}});
    EXPECT_EQ(bundle["denominator"], json({{"observed_definitions", 2}, {"observed_objectives", 1},
                                           {"fixed_total_assumption", false}, {"unknown_server_program_branches", nullptr}}));
    const json report = audit(bundle, [](const PlanRequest& r) {
        EXPECT_EQ(r.snapshot, json::object());
        EXPECT_TRUE(r.receipt.is_null());
        if (r.node["op"] == "dialogue.talk") return PlannerResult::from_json({{"status", "action"}, {"reason", "talk"}});
        if (r.node["op"] == "quest.completed") throw std::runtime_error("boom");
        return PlannerResult::from_json({{"status", "wait"}, {"wait_reason", "no_evidence"}});
    });
    EXPECT_EQ(report["compiled_graphs"], 2);
    EXPECT_EQ(report["nodes"].size(), 7u + 9u);
    EXPECT_EQ(report["operator_node_counts"]["quest.completed"], 2);
    EXPECT_EQ(report["nodes"][0]["reason"], "no_evidence");
    ASSERT_EQ(report["unsafe_or_unhandled_empty_frame_results"].size(), 3u);
    EXPECT_EQ(report["unsafe_or_unhandled_empty_frame_results"][0]["reason"], "runtime_error: boom");
    EXPECT_EQ(report["unsafe_or_unhandled_empty_frame_results"][0]["empty_observation_result"], "integration_error");
    EXPECT_FALSE(report["all_definition_representation_passed"].get<bool>());

    const auto planner = [](const PlanRequest&) { return PlannerResult::from_json({{"status", "wait"}}); };
    json broken = bundle;
    broken["graphs"][0]["nodes"][1]["id"] = broken["graphs"][0]["nodes"][0]["id"];
    EXPECT_EQ(fixtures::error_text([&] { audit(broken, planner); }), "Duplicate node id");
    broken = bundle;
    broken["graphs"][1]["objective_count"] = 2;
    EXPECT_EQ(fixtures::error_text([&] { audit(broken, planner); }), "Objective omitted from compiled graph");
    broken = bundle;
    broken["graphs"][1]["nodes"][2]["source_refs"] = json::array();
    EXPECT_EQ(fixtures::error_text([&] { audit(broken, planner); }), "Source-free graph node");
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    base::write_file_atomic(path, text);
}

TEST(SourceLock, EntriesAreCheckedInOrderInsideTheRoot) {
    fixtures::TempDir dir;
    const fs::path root = dir / "engine";
    write(root / "data/a.json", "{}");
    write(root / "data/b.json", "[]");
    write(dir / "outside.json", "{}");
    const std::string a = base::sha256_hex("{}");
    const std::string b = base::sha256_hex("[]");
    const auto lock = [&](const std::string& files) {
        write(root / "data/arbeit-source-lock.json", "{\"files\": {" + files + "}, \"revision\": \"r1\"}");
    };
    lock("\"data/b.json\": \"" + b + "\", \"data/a.json\": \"" + a + "\"");
    const json passed = check_sources(root);
    EXPECT_EQ(passed, json({{"status", "passed"}, {"files", 2}, {"revision", "r1"}, {"implementation_fingerprint", nullptr},
                            {"meaning", "Bundled source integrity, not current server or live-game verification"}}));

    lock("\"data/b.json\": \"" + a + "\", \"data/a.json\": \"" + b + "\"");
    EXPECT_EQ(fixtures::error_text([&] { check_sources(root); }), "Source revision changed: data/b.json");
    // Climbing out is refused before the file is read (a digest that would match changes nothing).
    lock("\"../outside.json\": \"" + a + "\"");
    EXPECT_EQ(fixtures::error_text([&] { check_sources(root); }), "Resource escapes installation");
    lock("\"data/missing.json\": \"" + a + "\"");
    EXPECT_THROW(check_sources(root), std::system_error);
}

// The shipped catalog compiles, and the shipped lock holds over it as shipped.
TEST(ShippedQuestData, TheCatalogCompilesAndTheLockHolds) {
    const fs::path root = TORVEK_BIN_DIR;
    const json bundle = compile_all(load_catalog(root));
    std::set<std::string> ops;
    bool egg = false;
    for (const auto& graph : bundle["graphs"]) {
        for (const auto& node : graph["nodes"]) ops.insert(node["op"]);
        if (graph["quest_id"] == 7658096 && graph["static_name"] == "AB_Caitin_GatherableEgg") {
            egg = graph["nodes"][5]["op"] == "inventory.hold" &&
                  graph["nodes"][5]["params"]["targets"][0]["table_data"]["display_name"] == "Egg" &&
                  graph["nodes"][6]["op"] == "objective.deliver" &&
                  graph["nodes"][6]["params"]["targets"][0]["table_data"]["display_name"] == "Caitin";
        }
    }
    EXPECT_TRUE(egg);
    EXPECT_EQ(ops.size(), 20u);  // every compiled operator
    const json report = audit(bundle, [](const PlanRequest&) { return PlannerResult::from_json({{"status", "wait"}}); });
    EXPECT_TRUE(report["all_definition_representation_passed"].get<bool>());
    EXPECT_EQ(check_sources(root)["status"], "passed");
}

// The lock script agrees with the shipped data and notices a one-byte edit.
TEST(ShippedQuestData, TheLockScriptChecksEveryByte) {
    fixtures::TempDir dir;
    const fs::path copy = dir / "tree";
    fs::create_directories(copy / "scripts");
    fs::copy(fs::path(TORVEK_SOURCE_DIR) / "scripts/quest-data-lock", copy / "scripts/quest-data-lock");
    fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", copy / "data", fs::copy_options::recursive);
    const std::string check = (copy / "scripts/quest-data-lock").string() + " --check >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::string catalog = base::read_file(copy / "data/arbeit-catalog.json");
    catalog[catalog.size() - 2] = catalog[catalog.size() - 2] == ' ' ? '\t' : ' ';
    base::write_file_atomic(copy / "data/arbeit-catalog.json", catalog);
    EXPECT_NE(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace torvek2
