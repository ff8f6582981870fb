// The village errands quest on the shipped data: every objective node of its
// compiled graph binds to the typed program the synthetic client holds for
// it, read through the shipped source schema, and each family's own source
// join finds its route in the shipped data.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/family_programs.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "torvek2/dev/catalog.hpp"
#include "torvek2/dev/cli.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t QUEST = 7658101;
constexpr const char* NOW = "2026-12-30T07:00:01Z";

// The synthetic client's classes with the objects of the quest's eleven
// objectives, decoded through the shipped schema.
struct ErrandsClient {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder b{image, client.game_assembly()};
    fixtures::FakeProcess fake{image};
    fixtures::QuestProgramScene scene = fixtures::build_quest_programs(b);
    fixtures::FamilyPrograms families;

    ErrandsClient() {
        image.image_path = client.exe().string();
        fixtures::build_item_objective_programs(b, scene);
        families = fixtures::build_family_objective_programs(b, scene);
    }
    std::uint64_t sheet_objective(std::uint64_t klass, std::uint32_t id, std::int32_t goal) {
        const std::uint64_t data = b.object(klass);
        b.u32(data + 16, id);
        b.i32(data + 20, goal);
        return data;
    }
    json decode(std::uint64_t object) {
        mini_torvek::QuestReader reader(image.pid, {}, &fake);
        quest_program::QuestProgramReader program(reader, b.base(), quest_program::load_schema(TORVEK_BIN_DIR));
        json out = program.decode(object);
        program.finish();
        return out;
    }
};

json occurrence(int step) {
    return {{"confirmed", true},
            {"source", "current-root-typed-quest-collections"},
            {"quest_id", QUEST},
            {"instance_id", 21},
            {"accept_time", 1798614000},
            {"step_id", step},
            {"step_index", step - 1},
            {"process_started_at", "2026-12-30T06:00:00+00:00"},
            {"observed_at", "2026-12-30T07:00:00Z"},
            {"session_id", "session-1"},
            {"character_id", "character-1"}};
}

json owned_program(int step, int objective, const json& data) {
    const json& schema = quest_program::load_schema(TORVEK_BIN_DIR)->document();
    json row = occurrence(step);
    row["objective_index"] = objective;
    row["owner_verified"] = true;
    row["source_version"] = {{"game_assembly_sha256", schema["game_assembly_sha256"]}, {"metadata_sha256", schema["metadata_sha256"]}};
    row["data"] = data;
    row["typed_effect"] = {{"confirmed", true}, {"complete", false}, {"count", 0}, {"goal", 1}};
    return row;
}

TEST(ShippedFamilies, EveryObjectiveOfTheVillageErrandsBindsOnTheShippedData) {
    paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
    const Catalog catalog;
    const json graph = compile_quest(*catalog.quest(QUEST));

    ErrandsClient c;
    auto& b = c.b;
    const auto& s = c.scene;
    const auto& f = c.families;
    b.u32(s.data_object + 16, 10102);  // Duncan, for the talk and the report
    const std::uint64_t well = b.object(s.gain_item_class);
    b.u32(well + 16, 62);
    b.u32(well + 20, 7002);
    b.i32(well + 24, 1);
    const std::uint64_t story = b.object(s.read_story_class);
    b.u64(story + 16, b.list(s.story, {s.story_object}));

    // Per objective: the typed data, the operation the binding routes, the
    // family that operation's planner belongs to, and the normalisation the
    // binding attaches ("unsupported" where the operand table has no row).
    const struct {
        const char* node;
        std::uint64_t data;
        const char* dispatch;
        const char* family;
        const char* operands;
    } rows[] = {
        {"q7658101/step1/objective0", s.data_object, "dialogue.talk", "dialogue", "supported"},
        {"q7658101/step1/objective1", fixtures::arrive_objective_data(b, f, 1, "Tirchonaill_Square"), "objective.move", "movement", "supported"},
        {"q7658101/step1/objective2", fixtures::interact_objective_data(b, f, 61), "objective.inspect", "interaction", "supported"},
        {"q7658101/step1/objective3", well, "objective.inspect", "interaction", "supported"},
        {"q7658101/step2/objective0", c.sheet_objective(s.gather_class, 110003, 3), "life.gather", "gather", "supported"},
        {"q7658101/step2/objective1", c.sheet_objective(s.craft_class, 30505, 1), "life.craft", "craft", "unsupported"},
        {"q7658101/step2/objective2", fixtures::alter_objective_data(b, f, 4001, 1), "life.alter", "alter", "unsupported"},
        {"q7658101/step3/objective0", fixtures::dungeon_objective_data(b, f, 1101, 1), "objective.dungeon_clear", "dungeon", "unsupported"},
        {"q7658101/step3/objective1", story, "objective.read_story", "story", "supported"},
        {"q7658101/step3/objective2", c.sheet_objective(s.use_item_class, 7002, 1), "objective.use_quest_item", "quest_item", "supported"},
        {"q7658101/step3/objective3", s.data_object, "dialogue.talk", "dialogue", "supported"},
    };
    std::size_t objectives = 0;
    for (const json& node : graph["nodes"]) objectives += node["objective_index"].is_number_integer();
    EXPECT_EQ(objectives, std::size(rows));

    for (const auto& r : rows) {
        SCOPED_TRACE(r.node);
        const json* node = nullptr;
        for (const json& n : graph["nodes"]) {
            if (n["id"] == r.node) node = &n;
        }
        ASSERT_NE(node, nullptr);
        const int step = (*node)["step_id"];
        const json data = c.decode(r.data);
        EXPECT_EQ(data["discriminant"]["verified"], true) << data.dump();
        json snapshot = {{"now", NOW}, {"session_id", "session-1"}, {"character_id", "character-1"}, {"current_quest", occurrence(step)},
                         {"objective_programs", {owned_program(step, (*node)["objective_index"], data)}}};
        const json bound = operation_binding::bind_operation(TORVEK_BIN_DIR, *node, snapshot, nullptr);
        ASSERT_EQ(bound["status"], "bound") << bound.dump();
        EXPECT_EQ(bound["binding"]["dispatch_op"], r.dispatch);
        EXPECT_EQ(bound["binding"]["route_kind"], "dedicated_provider");
        EXPECT_EQ(bound["binding"]["definition_op"], (*node)["op"]);
        EXPECT_EQ(bound["node"]["op"], r.dispatch);
        EXPECT_EQ(bound["binding"]["normalized_operands"]["status"], std::string(r.operands)) << bound["binding"]["normalized_operands"]["missing"].dump();
        EXPECT_EQ(operation_support(r.dispatch)["family"], r.family);

        // Each life skill family's typed sheet id joins its shipped route:
        // the gatherable the wheat field, the crafting recipe the flour
        // recipe, the altering sheet id the food facility's recipe that
        // supplies the objective's bread.
        const std::string dispatch = r.dispatch;
        if (dispatch == "life.gather") {
            const json gather = bind_native_gather_objective(TORVEK_BIN_DIR, bound["node"], snapshot, nullptr);
            EXPECT_EQ(gather["ready"], true) << gather.dump();
            EXPECT_EQ(gather["native_route_id"], "wheat-field");
        }
        if (dispatch == "life.craft") {
            const json crafted = craft::craft_request_node(TORVEK_BIN_DIR, bound["node"], snapshot).first;
            EXPECT_EQ(crafted["params"]["current_crafting_recipe_id"], 30505);
            const json recipes = craft::recipe_candidates(TORVEK_BIN_DIR, crafted);
            ASSERT_EQ(recipes.size(), 1u);
            EXPECT_EQ(recipes[0]["consumable_results"], json::parse(R"([{"raw_id": 11, "name": "밀가루"}])"));
        }
        if (dispatch == "life.alter") {
            const json route = processing::recipe_binding_for_selected_id(TORVEK_BIN_DIR, data["values"]["AlteringName"]["value"],
                                                                          processing::processing_declarations(TORVEK_BIN_DIR)["metadata_sha256"]);
            ASSERT_TRUE(route.is_object());
            EXPECT_EQ(route["route_id"], "food-01");
            json alters = json::array();
            for (const json& candidate : supply_candidates(TORVEK_BIN_DIR, item_identity(bound["node"]))) {
                if (candidate["kind"] == "native_alter") alters.push_back(candidate["route_id"]);
            }
            EXPECT_EQ(alters, json::array({"food-01"}));
        }
    }
}


// The developer command's audit on the shipped data: every node of the
// village errands, planned on an empty observation, waits; the context node
// for the character and HUD, every other node at the common gate for the
// current evidence its operation requires, none for a shipped-data reason (a
// binding refused, an unknown operation, a planner error).
TEST(ShippedFamilies, TheAuditLeavesEveryErrandsNodeWaitingForCurrentEvidenceOnly) {
    paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(cli::main({"arbeit-audit"}, out, err), 0) << err.str();
    const json report = json::parse(out.str());
    EXPECT_EQ(report["all_definition_representation_passed"], true);
    EXPECT_EQ(report["unsafe_or_unhandled_empty_frame_results"], json::array());
    std::size_t rows = 0;
    for (const json& row : report["nodes"]) {
        if (row["quest_id"] != QUEST) continue;
        ++rows;
        SCOPED_TRACE(row["node_id"].get<std::string>());
        EXPECT_EQ(row["empty_observation_result"], "waiting");
        EXPECT_EQ(row["reason"], row["op"] == "context.identify" ? "current_character_or_hud_unconfirmed" : "current_operation_evidence_unavailable");
    }
    EXPECT_EQ(rows, 21u);
}


// The typed getters the quest program schema pins and the class slots the
// dialogue binding pins lie in one client module, and a world with an NPC's
// dialogue open while its quest's step holds a story objective lays both: a
// getter's code must lie clear of every slot, else the slot's pointer
// overwrites the getter and the quest's programs no longer read as current.
TEST(ShippedFamilies, TheSchemasTypedGettersLieClearOfTheDialogueBindingsClassSlots) {
    const json schema = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/arbeit-quest-program/source-schema.json");
    const json dialogue = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/arbeit-dialogue-binding.json");
    std::vector<std::pair<std::uint64_t, std::string>> slots;
    const std::function<void(const json&)> collect = [&](const json& value) {
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                if (key == "class_slot_rvas") {
                    for (const json& rva : member) slots.emplace_back(rva.get<std::uint64_t>(), value.value("name", std::string("?")));
                }
                collect(member);
            }
        } else if (value.is_array()) {
            for (const json& member : value) collect(member);
        }
    };
    collect(dialogue);
    ASSERT_FALSE(slots.empty());
    std::size_t getters = 0;
    for (const json& klass : schema.at("classes")) {
        for (const json& getter : klass.value("getters", json::array())) {
            ++getters;
            const std::uint64_t start = getter.at("rva").get<std::uint64_t>();
            const std::uint64_t end = start + getter.at("verified_bytes").get<std::string>().size() / 2;
            for (const auto& [slot, owner] : slots) {
                EXPECT_TRUE(end <= slot || slot + 8 <= start) << klass.at("name") << " get_Type at " << start << " overlaps the class slot of " << owner;
            }
        }
    }
    EXPECT_GT(getters, 0u);
}

}  // namespace
}  // namespace torvek2
