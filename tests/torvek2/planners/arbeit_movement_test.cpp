#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace mv = arbeit_movement;
namespace kit = fixtures::quest_core;
using fixtures::error_text;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path SHIPPED_ROOT = TORVEK_BIN_DIR;

json shipped_pins() {
    const json rule = load_rule(SHIPPED_ROOT, "map-memory-layout");
    return {{"game_assembly_sha256", rule["game_assembly_sha256"]}, {"metadata_sha256", rule["metadata_sha256"]}};
}

// ---- goals ----

TEST(MovementGoals, NormalisationKeepsExactIdentitiesOnly) {
    const struct {
        const char* name;
        json goal;
        std::string error;  // empty: normalises
        json kind;
    } cases[] = {
        {"an NPC id makes an NPC goal", {{"npc_id", 5}, {"world_data_key", "W"}}, "", "npc"},
        {"a boolean NPC id", {{"npc_id", true}, {"world_data_key", "W"}}, "missing_fields:npc_id", nullptr},
        {"NPC id 0", {{"kind", "npc"}, {"npc_id", 0}, {"world_data_key", "W"}}, "missing_fields:npc_id", nullptr},
        {"no world", {{"npc_id", 5}}, "missing_fields:world_data_key", nullptr},
        {"an empty world", {{"npc_id", 5}, {"world_data_key", ""}}, "missing_fields:world_data_key", nullptr},
        {"a kind movement does not serve", {{"kind", "item"}, {"world_data_key", "W"}}, "unsupported_movement_goal_kind", nullptr},
        {"a blank facility marker id", {{"kind", "facility"}, {"marker_id", "  "}, {"world_data_key", "W"}},
         "invalid_movement_identity:marker_id", nullptr},
        {"a facility without identity", {{"kind", "facility"}, {"world_data_key", "W"}},
         "missing_fields:exact npc_id|dungeon_id|battlefield_id|marker_id|moon_gate_id", nullptr},
        {"a negative dungeon id", {{"kind", "dungeon_entrance"}, {"dungeon_id", -3}, {"world_data_key", "W"}},
         "invalid_movement_identity:dungeon_id", nullptr},
        {"a plain marker stays a marker", {{"kind", "marker"}, {"npc_id", 9}, {"world_data_key", "W"}}, "", "marker"},
        {"a map position without the current-map space",
         {{"kind", "map_position"}, {"map_position", {1, 2}}, {"world_data_key", "W"}},
         "missing_fields:coordinate_space=current-map,map_position", nullptr},
        {"a map position with a boolean",
         {{"kind", "map_position"}, {"map_position", {true, 2}}, {"coordinate_space", "current-map"}, {"world_data_key", "W"}},
         "non_finite_coordinate", nullptr},
        {"a map position", {{"kind", "map_position"}, {"map_position", {1, 2}}, {"coordinate_space", "current-map"}, {"world_data_key", "W"}},
         "", "map_position"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_text<mv::MovementEvidenceUnavailable>([&] { (void)mv::detail::normalise_goal(c.goal); }, "");
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(mv::detail::normalise_goal(c.goal)["kind"], c.kind);
        }
    }
}

// Targets bound against the shipped movement definition and catalog.
class MovementBinding : public ::testing::Test {
protected:
    paths::RootSourceScope root{[] { return SHIPPED_ROOT; }};
    base::VirtualClock clock;

    json npc_target(std::int64_t npc, const std::vector<std::string>& worlds) const {
        json rows = json::array();
        for (const std::string& w : worlds) rows.push_back({{"world_data_key", w}, {"source_asset", "WorldData/" + w + ".json"}});
        return {{"kind", "npc"}, {"table_data", {{"raw_id", npc}, {"display_name", "NPC"}}}, {"static_location_candidates", rows}};
    }
    // A fresh observation of `world` showing markers of these NPCs.
    json map_with(const std::string& world, const std::vector<std::int64_t>& npcs) {
        json map = kit::map_observation(clock);
        map["world_data_key"] = world;
        for (std::size_t i = 0; i < npcs.size(); ++i) {
            map["markers"].push_back(kit::map_marker("m" + std::to_string(i), 10.0 * static_cast<double>(i), 0, kit::location_detail({{"npc_id", npcs[i]}})));
        }
        return map;
    }
};

TEST_F(MovementBinding, TheShippedQuestsNpcBindsToItsOneWorld) {
    // The shipped quest's delivery target, as operation binding types it.
    const json catalog = base::read_json_file_strict(SHIPPED_ROOT / "data/snapshots/quest-catalog.json");
    json target = catalog["quests"][0]["steps"][0]["objectives"][1]["targets"][0];
    target["table_data"]["raw_id"] = target["static_location_candidates"][0]["npc_raw_id"];
    const json b = mv::bind_movement_goal(SHIPPED_ROOT, target);
    ASSERT_EQ(b["ready"], true) << b.dump();
    EXPECT_EQ(b["goal"], json({{"kind", "npc"},
                               {"npc_id", 10101},
                               {"world_data_key", "Tirchonaill"},
                               {"title", "Caitin"},
                               {"region_names", {"티르코네일"}}}));
    EXPECT_EQ(b["missing"], json::array());
    EXPECT_EQ(b["applicable"], true);
    EXPECT_EQ(b["required_runtime_fields"].size(), 4u);
    for (const char* flag : {"live_ready", "static_world_projection", "runtime_target_predicate_verified"}) EXPECT_EQ(b[flag], false);
    EXPECT_EQ(b["descriptor_only"], true);
    const json& definition = *movement_document(SHIPPED_ROOT);
    EXPECT_EQ(b["source_refs"][0], json({{"asset", "data/snapshots/movement-catalog.json"},
                                         {"sha256", definition["movement_catalog_ref"]["sha256"]},
                                         {"source_kind", "bundled-static-catalog"}}));
    EXPECT_EQ(b["source_refs"][1], json({{"asset", "WorldData/Tirchonaill.json"}, {"source_kind", "static-npc-deployment"}}));
}

TEST_F(MovementBinding, TargetsOfEveryKind) {
    const struct {
        const char* name;
        json target;
        json snapshot;
        bool ready;
        json missing;
        json goal_check;  // members the goal must hold
        json candidate_worlds;
    } cases[] = {
        {"an NPC in two worlds without a map", npc_target(777, {"W1", "W2"}), nullptr, false,
         {"unique static_location_candidates.world_data_key or fresh current exact NPC marker"}, nullptr, {"W1", "W2"}},
        {"an NPC in two worlds with its marker in one", npc_target(777, {"W1", "W2"}), map_with("W2", {777}), true, json::array(),
         {{"world_data_key", "W2"}}, json::array()},
        {"an NPC in two worlds with its marker in a third", npc_target(777, {"W1", "W2"}), map_with("W3", {777}), false,
         {"unique static_location_candidates.world_data_key or fresh current exact NPC marker"}, nullptr, {"W1", "W2"}},
        {"an NPC without static world and its marker", npc_target(888, {}), map_with("W4", {888}), true, json::array(),
         {{"world_data_key", "W4"}, {"region_names", json::array()}}, json::array()},
        {"an NPC with two markers of it", npc_target(888, {}), map_with("W4", {888, 888}), false,
         {"unique static_location_candidates.world_data_key or fresh current exact NPC marker"}, nullptr, json::array()},
        {"an NPC found only in the catalog", npc_target(10101, {}), nullptr, true, json::array(), {{"world_data_key", "Tirchonaill"}}, json::array()},
        {"an NPC without a verified id", {{"kind", "npc"}, {"table_data", {{"raw_id", "10101"}}}}, nullptr, false,
         {"table_data.raw_id:verified NPC identity"}, nullptr, json::array()},
        {"an item", {{"kind", "item"}, {"arguments", {"Egg"}}}, nullptr, false, {"acquisition_or_objective_handler_required:item"}, nullptr,
         json::array()},
        {"a world", {{"kind", "world"}}, nullptr, false,
         {"specific destination/arrival predicate within region", "world-map region selection is not character movement"}, nullptr,
         json::array()},
        {"a map token joined through the catalog", {{"kind", "map"}, {"arguments", {"Tirchonaill", "square"}}}, nullptr, true, json::array(),
         {{"kind", "marker"}, {"marker_id", "square"}, {"title", "square"}}, json::array()},
        {"a map token naming another marker than its data",
         {{"kind", "map"},
          {"arguments", {"Tirchonaill", "square"}},
          {"marker_data", {{"id", "harbor"}, {"world_data_key", "Tirchonaill"}, {"source_asset", "Map/Tir.json"}}}},
         nullptr, false, {"map token and marker_data identity agreement"}, nullptr, json::array()},
        {"marker data without its asset", {{"kind", "map"}, {"marker_data", {{"id", "harbor"}, {"world_data_key", "Tirchonaill"}}}}, nullptr,
         false, {"marker_data.source_asset"}, nullptr, json::array()},
        {"a map token without any join", {{"kind", "map"}, {"arguments", {"Tirchonaill", "nowhere"}}}, nullptr, false,
         {"marker_data.id", "marker_data.world_data_key", "exact static marker join"}, nullptr, json::array()},
        {"a moon gate", {{"kind", "moongate"}, {"arguments", {"MoonGate_Tirchonaill"}}}, nullptr, true, json::array(),
         {{"kind", "marker"}, {"moon_gate_id", 301}, {"title", "티르코네일 문게이트"}}, json::array()},
        {"an unknown moon gate", {{"kind", "moongate"}, {"arguments", {"MoonGate_Elsewhere"}}}, nullptr, false,
         {"MoonGate typed/static definition", "MoonGate→world_data_key", "MoonGate→current LocationDetailEventBuilder.moonGateSheetId join"},
         nullptr, json::array()},
        {"a facility without its binding source", {{"kind", "facility"}, {"movement_binding", {{"marker_id", "smithy"}, {"world_data_key", "Tirchonaill"}}}},
         nullptr, false, {"typed facility/dungeon identity binding source_ref"}, nullptr, json::array()},
        {"a facility with a blank marker id",
         {{"kind", "facility"}, {"movement_binding", {{"marker_id", " "}, {"world_data_key", "Tirchonaill"}, {"source_ref", {{"asset", "f"}}}}}},
         nullptr, false, {"invalid_movement_identity:marker_id"}, nullptr, json::array()},
        {"a facility", {{"kind", "facility"}, {"movement_binding", {{"marker_id", "smithy"}, {"world_data_key", "Tirchonaill"}, {"source_ref", {{"asset", "f"}}}}}},
         nullptr, true, json::array(), {{"kind", "facility"}, {"marker_id", "smithy"}}, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json b = mv::bind_movement_goal(SHIPPED_ROOT, c.target, c.snapshot, nullptr, clock);
        EXPECT_EQ(b["ready"], c.ready) << b.dump();
        EXPECT_EQ(b["missing"], c.missing);
        EXPECT_EQ(b["candidate_worlds"], c.candidate_worlds);
        EXPECT_EQ(b["applicable"], c.target["kind"] != "item");
        if (c.goal_check.is_object()) {
            for (const auto& [k, v] : c.goal_check.items()) EXPECT_EQ(b["goal"][k], v) << k;
        }
    }
    // The current marker counts only while the observation is fresh.
    const json map = map_with("W2", {777});
    clock.advance(5100ms);
    EXPECT_EQ(mv::bind_movement_goal(SHIPPED_ROOT, npc_target(777, {"W1", "W2"}), map, nullptr, clock)["ready"], false);
}

TEST(MovementBindingData, OneChangedCatalogByteFailsEveryMovementBinding) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "data/snapshots");
    fs::copy_file(SHIPPED_ROOT / MOVEMENT_MAP_FILE, dir / std::string(MOVEMENT_MAP_FILE));
    std::string catalog = base::read_file(SHIPPED_ROOT / mv::MOVEMENT_CATALOG_FILE);
    catalog[catalog.find("케이틴") + 1] ^= 0x01;
    base::write_file_atomic(dir / std::string(mv::MOVEMENT_CATALOG_FILE), catalog);
    // The process-wide root holds the shipped files: only the root handed in reads the changed one.
    paths::RootSourceScope root([] { return SHIPPED_ROOT; });
    const json npc = {{"kind", "npc"}, {"table_data", {{"raw_id", 10101}}}};
    for (int i = 0; i < 2; ++i) {  // a refused catalog is not kept
        EXPECT_EQ(error_text([&] { mv::bind_movement_goal(dir.path(), npc); }), mv::MSG_CATALOG_HASH_MISMATCH);
        EXPECT_EQ(error_text([&] { mv::bind_movement_goal(dir.path(), {{"kind", "map"}, {"arguments", {"Tirchonaill", "square"}}}); }),
                  mv::MSG_CATALOG_HASH_MISMATCH);
        const json item = mv::bind_movement_goal(dir.path(), {{"kind", "item"}});
        EXPECT_EQ(item["applicable"], false);
    }
    // The definition is read afresh: without it every binding fails naming it.
    fs::remove(dir / std::string(MOVEMENT_MAP_FILE));
    EXPECT_NE(error_text([&] { mv::bind_movement_goal(dir.path(), npc); }).find("arbeit-movement-map.json"), std::string::npos);
}

// The diagnostic boundary of the current objective's descriptor: however far
// it is verified, it never makes a binding ready.
TEST_F(MovementBinding, TheDescriptorBoundaryIsNeverReady) {
    const json pins = shipped_pins();
    const json expected = {{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", 1000}, {"step_id", 1}, {"step_index", 0}, {"objective_index", 1}};
    const auto descriptor = [&] {
        json row = expected;
        row.update(json{{"confirmed", true},
                        {"step_binding_confirmed", true},
                        {"source", "current-root-typed-quest-descriptor"},
                        {"basis", "current_owned_QuestObjective_Data_and_AutoPlayDescriptor_references"},
                        {"process_started_at", kit::PROCESS_STARTED},
                        {"character_id", kit::CHARACTER},
                        {"session_id", kit::SESSION},
                        {"observed_at", base::iso_utc(clock.utc_now())},
                        {"source_version", pins}});
        row["auto_play"] = {
            {"available", true},
            {"field_layout_verified", true},
            {"is_current_reference", true},
            {"type", "MM.QDBL.CodeGenerated.InteractionWithInstantPropAutoPlayDescriptorData"},
            {"values",
             {{"InstantPropName",
               {{"storage", "native_32bit_identifier"}, {"interpreted", true}, {"value", 51001}, {"metadata_type_index", 9201},
                {"declared_type", "Shared.Symbols.InstantPropSheetId"}, {"table_domain", "InstantPropSheet"}}},
              {"ChannelName",
               {{"storage", "QDBL.Optional"}, {"interpreted", true}, {"value_type", "Shared.Symbols.ChannelSheetId"}, {"metadata_type_index", 9203},
                {"has_value", true}, {"value", 7}, {"table_domain", "ChannelSheet"}}},
              {"RegionName", {{"storage", "QDBL.Optional"}, {"interpreted", true}, {"value_type", "System.String"}, {"has_value", true}, {"value", "Tirchonaill"}}}}}};
        row["data"] = {{"available", true},
                       {"field_layout_verified", true},
                       {"is_current_reference", true},
                       {"type", "MM.QDBL.CodeGenerated.InteractInstantPropQuestObjectiveData"},
                       {"values", {{"InstantPropName", {{"value", 51001}, {"metadata_type_index", 9201}}}}}};
        return row;
    };
    const auto snapshot = [&](const json& rows) {
        json map = kit::map_observation(clock, pins);
        json detail = kit::location_detail(json::object());
        detail["quest_marker_scope"] = kit::marker_scope(55, 0, 1, map_dynamic_targets::rules(SHIPPED_ROOT).source_hash);
        detail["quest_autoplay"] = kit::autoplay_callback(55, map_quest_actions::rules(SHIPPED_ROOT).source_hash);
        map["markers"].push_back(kit::map_marker("quest-55", 50, 50, detail));
        map["runtime_descriptors"] = rows;
        return map;
    };
    const json target = npc_target(10101, {});

    json b = mv::bind_movement_goal(SHIPPED_ROOT, target, snapshot(json::array({descriptor()})), expected, clock);
    EXPECT_EQ(b["ready"], true);  // the static binding is untouched
    const json boundary = b["runtime_descriptor_boundary"];
    EXPECT_EQ(boundary["ready"], false);
    EXPECT_EQ(boundary["binding_stage"], "current_objective_presentation_marker_bound") << boundary.dump();
    EXPECT_EQ(boundary["identity_bound"], true);
    EXPECT_EQ(boundary["domain_interpreter_ready"], true);
    EXPECT_EQ(boundary["native_callback_ready"], true);
    EXPECT_EQ(boundary["current_objective_markers"][0]["marker_key"], "quest-55");
    EXPECT_EQ(boundary["current_objective_markers"][0]["native_quest_callback_verified"], true);
    EXPECT_EQ(boundary["domain_interpretation"]["domains"]["ChannelName"]["game_space"]["world_data_key"], "Tirchonaill");
    EXPECT_EQ(boundary["missing"].size(), 4u);

    const struct {
        const char* name;
        std::function<void(json& rows, json& expectation)> edit;
        std::string missing;  // the last missing text
        json stage;
    } cases[] = {
        {"descriptors that are not a list", [](json& rows, json&) { rows = json::object(); }, "runtime_descriptors.array", "current_descriptor_unbound"},
        {"an expectation without its step", [](json&, json& e) { e.erase("step_id"); },
         "expected_objective:quest_id,instance_id,accept_time,step_id,step_index,objective_index", "current_descriptor_unbound"},
        {"two owned descriptors", [](json& rows, json&) { rows.push_back(rows[0]); }, "current_owned_descriptor_not_unique:2", "current_descriptor_unbound"},
        {"a descriptor of another session", [](json& rows, json&) { rows[0]["session_id"] = "session-2"; }, "current_descriptor.map_owner_mismatch",
         "current_descriptor_unbound"},
        {"an old descriptor", [&](json& rows, json&) { rows[0]["observed_at"] = base::iso_utc(clock.utc_now() - 6s); }, "current_descriptor_or_map.stale",
         "current_descriptor_unbound"},
        {"another client build", [](json& rows, json&) { rows[0]["source_version"]["game_assembly_sha256"] = std::string(64, '1'); },
         "current_descriptor.map_version_mismatch", "current_descriptor_unbound"},
        {"another descriptor type", [](json& rows, json&) { rows[0]["auto_play"]["type"] = "MM.QDBL.CodeGenerated.TalkAutoPlayDescriptorData"; },
         "descriptor_type_to_movement_semantics:MM.QDBL.CodeGenerated.TalkAutoPlayDescriptorData", "current_descriptor_domain_join_missing"},
        {"a channel without its optional index", [](json& rows, json&) { rows[0]["auto_play"]["values"]["ChannelName"]["metadata_type_index"] = 9202; },
         "current_descriptor.ChannelName.optional_identifier_type", "current_descriptor_domain_join_missing"},
        {"objective data naming another prop", [](json& rows, json&) { rows[0]["data"]["values"]["InstantPropName"]["value"] = 51002; },
         "current_objective_data.AutoPlayDescriptor.InstantPropName_agreement", "current_descriptor_domain_join_missing"},
        {"a prop id the table lacks",
         [](json& rows, json&) {
             rows[0]["auto_play"]["values"]["InstantPropName"]["value"] = 59999;
             rows[0]["data"]["values"]["InstantPropName"]["value"] = 59999;
         },
         "InstantPropName.unknown_or_duplicate_sheet_id:59999", "current_descriptor_domain_join_missing"},
        {"no marker of the objective",
         [](json& rows, json& e) {
             rows[0]["objective_index"] = 2;
             e["objective_index"] = 2;
         },
         "current objective marker key (instance, step, objective) 55/0/2 not on the current map",
         "declared_sheet_ids_resolved_current_objective_marker_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json rows = json::array({descriptor()});
        json expectation = expected;
        c.edit(rows, expectation);
        b = mv::bind_movement_goal(SHIPPED_ROOT, target, snapshot(rows), expectation, clock);
        // The same descriptors seen beside a map that carries none bind alike.
        json bare = snapshot(rows);
        bare.erase("runtime_descriptors");
        EXPECT_EQ(mv::bind_movement_goal(SHIPPED_ROOT, target, bare, rows, expectation, clock), b);
        const json& got = b["runtime_descriptor_boundary"];
        EXPECT_EQ(got["ready"], false);
        EXPECT_EQ(got["binding_stage"], c.stage) << got.dump();
        if (!c.missing.empty()) {
            EXPECT_EQ(got["missing"].back(), c.missing);
        }
    }
}

TEST_F(MovementBinding, OffersLeadToTheGiver) {
    const json pins = shipped_pins();
    const auto offer = [&](const json& npc) {
        return json{{"confirmed", true},
                    {"available_candidate", true},
                    {"eligible", true},
                    {"eligibility_verified", true},
                    {"source", kit::TYPED_SOURCE},
                    {"giver_definition", {{"source", "current_QuestStaticData.Sender"}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"npc_id", npc}}},
                    {"observed_at", base::iso_utc(clock.utc_now())},
                    {"source_version", pins},
                    {"process_started_at", kit::PROCESS_STARTED},
                    {"character_id", kit::CHARACTER},
                    {"session_id", kit::SESSION},
                    {"quest_id", 7658096},
                    {"instance_id", 55}};
    };
    // A giver read as a signed value: its low 32 bits name the NPC.
    const std::int64_t unsigned_giver = (std::int64_t{1} << 32) - 5;
    json b = mv::bind_offer_movement_goal(SHIPPED_ROOT, offer(-5), map_with("Tirchonaill", {unsigned_giver}), clock.utc_now());
    ASSERT_EQ(b["ready"], true) << b.dump();
    EXPECT_EQ(b["goal"]["npc_id"], unsigned_giver);
    EXPECT_EQ(b["current_offer"], json({{"quest_id", 7658096}, {"instance_id", 55}}));
    EXPECT_EQ(b["preferred_current_native_path"], "plan_offer_autoplay");
    EXPECT_EQ(b["dialogue_offer_verified"], false);

    b = mv::bind_offer_movement_goal(SHIPPED_ROOT, offer(10101), nullptr, clock.utc_now());
    EXPECT_EQ(b["ready"], true);
    EXPECT_EQ(b["goal"]["world_data_key"], "Tirchonaill");

    const struct {
        const char* name;
        std::function<void(json&, json&)> edit;
        std::string missing;
    } refusals[] = {
        {"not eligible", [](json& o, json&) { o["eligible"] = false; }, "verified_current_waiting_quest_and_typed_Sender"},
        {"a giver id of 0", [](json& o, json&) { o["giver_definition"]["npc_id"] = 0; }, "verified_current_waiting_quest_and_typed_Sender"},
        {"an old offer", [&](json& o, json&) { o["observed_at"] = base::iso_utc(clock.utc_now() - 6s); }, "current_offer_stale"},
        {"another client build", [](json& o, json&) { o["source_version"]["metadata_sha256"] = std::string(64, '0'); },
         "current_offer_client_version_mismatch"},
        {"another session on the map", [](json&, json& m) { m["session_id"] = "session-2"; }, "current_offer_map_owner_mismatch"},
        {"a map without owner", [](json&, json& m) { m["pid"] = ""; }, "current_owner_missing"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        json o = offer(10101);
        json m = map_with("Tirchonaill", {});
        r.edit(o, m);
        b = mv::bind_offer_movement_goal(SHIPPED_ROOT, o, m, clock.utc_now());
        EXPECT_EQ(b["ready"], false);
        EXPECT_EQ(b["missing"], json::array({r.missing}));
    }
}


// ---- map movement ----

// One map observation, the goal of NPC 10101 in the map's world and the
// planner's answer; the character stands at (0, 0) and the goal's marker lies
// at (200, 100): on screen (1160, 440), inside the touch area.
class MapMovement : public ::testing::Test {
public:
    base::VirtualClock clock;
    json goal = {{"kind", "npc"}, {"npc_id", 10101}, {"world_data_key", kit::MAP_WORLD}, {"region_names", {"티르코네일"}}};
    json coordinate_goal = {{"kind", "map_position"}, {"world_data_key", kit::MAP_WORLD}, {"coordinate_space", "current-map"}, {"map_position", {100, 50}}};

    json map() {
        json m = kit::map_observation(clock);
        m["markers"].push_back(kit::map_marker("other", -300, 0, kit::location_detail({{"npc_id", 20202}})));
        m["markers"].push_back(kit::map_marker("target", 200, 100, kit::location_detail({{"npc_id", 10101}})));
        return m;
    }
    // The target marker selected, with its settled panel.
    json selected_map() {
        json m = map();
        m["markers"][1]["selected"] = true;
        m["selected"] = m["markers"][1];
        m["panel"] = kit::move_panel(m);
        return m;
    }
    json receipt(const json& m, const std::string& phase, const json& g) const {
        return {{"owner", mv::detail::owner(m)}, {"goal_key", key(g)}, {"captured_at", m["captured_at"]}, {"phase", phase}};
    }
    static std::string key(const json& g) {
        json identity = json::object();
        for (const char* k : {"kind", "world_data_key", "npc_id", "marker_id", "dungeon_id", "battlefield_id", "moon_gate_id", "map_position",
                              "coordinate_space"}) {
            if (g.contains(k)) identity[k] = g[k];
        }
        return mv::detail::digest(identity);
    }
};

TEST_F(MapMovement, OneStepFromWhatTheObservationShows) {
    const auto now = clock.utc_now();
    const struct {
        const char* name;
        std::function<json(MapMovement&)> observation;
        bool coordinate = false;
        std::string receipt_phase;  // empty: no receipt
        base::WallTime at;
        std::string status;
        std::string reason_or_role;
        std::function<void(const json&)> check = nullptr;
    } cases[] = {
        {"the target marker is clicked", [](MapMovement& t) { return t.map(); }, false, "", now, "action", "map.target",
         [](const json& r) {
             EXPECT_EQ(r["action"]["point"], json({1160.0, 440.0}));
             EXPECT_EQ(r["action"]["receipt_phase"], "select_sent");
             EXPECT_EQ(r["next_receipt"]["phase"], "select_sent");
             EXPECT_EQ(r["evidence"]["marker_key"], "target");
             EXPECT_EQ(r["evidence"]["safe_touch_rect"], json({20.0, 100.0, 1820.0, 960.0}));
             EXPECT_EQ(r["evidence"]["static_world_projection"], false);
         }},
        {"an observation 5 s old", [](MapMovement& t) { return t.map(); }, false, "", now + 5s, "action", "map.target"},
        {"an observation 0.5 s ahead", [](MapMovement& t) { return t.map(); }, false, "", now - 500ms, "action", "map.target"},
        {"an observation 5.01 s old", [](MapMovement& t) { return t.map(); }, false, "", now + 5010ms, "waiting",
         "movement_evidence_unavailable:current_map_observation_stale"},
        {"an observation 0.6 s ahead", [](MapMovement& t) { return t.map(); }, false, "", now - 600ms, "waiting",
         "movement_evidence_unavailable:current_map_observation_stale"},
        {"an uncertain observation", [](MapMovement& t) { json m = t.map(); m["certainty"] = "uncertain"; return m; }, false, "", now,
         "waiting", "movement_evidence_unavailable:current_map_observation_unconfirmed"},
        {"an observation without its owner", [](MapMovement& t) { json m = t.map(); m["identity"].erase("character_id"); return m; }, false, "",
         now, "waiting", "movement_evidence_unavailable:current_owner_missing"},
        {"the map closed without receipt", [](MapMovement& t) { json m = t.map(); m["map_visible"] = false; return m; }, false, "", now,
         "action", "map.open", [](const json& r) { EXPECT_EQ(r["action"]["point"], json({1800.0, 120.0})); }},
        {"the map closed after a selection", [](MapMovement& t) { json m = t.map(); m["map_visible"] = false; return m; }, false,
         "select_sent", now, "waiting", "map_closed_or_open_effect_unconfirmed_no_resend"},
        {"the map closed after arrival", [](MapMovement& t) { json m = t.map(); m["map_visible"] = false; return m; }, false, "arrived", now,
         "waiting", "map_closed_or_open_effect_unconfirmed_no_resend"},
        {"the map not ready", [](MapMovement& t) { json m = t.map(); m["map_ready"] = 1; return m; }, false, "", now, "waiting",
         "map_transition_or_data_not_ready"},
        {"the open control outside the client", [](MapMovement& t) { json m = t.map(); m["map_visible"] = false; m["controls"]["map.open"] = {1920, 10}; return m; },
         false, "", now, "waiting", "movement_evidence_unavailable:prepared_control_outside_viewport:map.open"},
        {"already within 2 units on the target channel",
         [](MapMovement& t) { json m = t.selected_map(); m["selected"]["detail"]["world_position"] = {1.5, 1.0}; return m; }, false, "", now,
         "arrived", "", [](const json& r) {
             EXPECT_EQ(r["action"], nullptr);
             EXPECT_EQ(r["next_receipt"]["phase"], "arrived");
             EXPECT_EQ(r["evidence"]["arrival_radius_world"], 2.0);
         }},
        {"within 2 units on another channel",
         [](MapMovement& t) { json m = t.selected_map(); m["selected"]["detail"]["world_position"] = {1.5, 1.0}; m["current_channel"] = 8; return m; },
         false, "", now, "action", "map.move"},
        {"the selected location's plain move button", [](MapMovement& t) { return t.selected_map(); }, false, "", now, "action", "map.move",
         [](const json& r) {
             EXPECT_EQ(r["action"]["point"], json({1600.0, 1008.0}));
             EXPECT_EQ(r["next_receipt"]["target"], json({{"world_position", {100.0, 50.0}}, {"target_channel", kit::MAP_CHANNEL}}));
             EXPECT_EQ(r["evidence"]["panel_source"], "current_MapLocationPanel_MMML_layout");
         }},
        {"a move button with a label", [](MapMovement& t) { json m = t.selected_map(); m["selected"]["detail"]["label"] = "입장"; return m; }, false,
         "", now, "waiting", "selected_move_not_plain_enabled_auto_walk"},
        {"a move event not approved", [](MapMovement& t) { json m = t.selected_map(); m["selected"]["detail"]["move_event_approved"] = false; return m; },
         false, "", now, "waiting", "selected_move_not_plain_enabled_auto_walk"},
        {"no panel", [](MapMovement& t) { json m = t.selected_map(); m["panel"] = nullptr; return m; }, false, "", now, "waiting",
         "selected_move_panel_layout_missing"},
        {"a panel of another screen size", [](MapMovement& t) { json m = t.selected_map(); m["panel"]["screen_ui"] = {1280, 720}; return m; }, false,
         "", now, "waiting", "selected_move_panel_scale_mismatch"},
        {"a panel still sliding in", [](MapMovement& t) { json m = t.selected_map(); m["panel"]["rect_ui"][1] = 960; return m; }, false, "", now,
         "waiting", "selected_move_panel_animation_or_scroll_unsettled"},
        {"a target channel that is not an integer", [](MapMovement& t) { json m = t.selected_map(); m["selected"]["detail"]["target_channel"] = "7"; return m; },
         false, "", now, "waiting", "selected_target_channel_unavailable"},
        {"after the move only arrival counts", [](MapMovement& t) { json m = t.map(); m["map_visible"] = false; m["world_data_key"] = "Elsewhere"; return m; },
         false, "move_sent", now, "waiting", "movement_in_flight_or_effect_unconfirmed_no_resend"},
        {"two matching markers", [](MapMovement& t) { json m = t.map(); m["markers"][0]["detail"]["npc_id"] = 10101; return m; }, false, "", now,
         "waiting", "target_marker_missing_locked_or_ambiguous", [](const json& r) { EXPECT_EQ(r["evidence"]["matching_markers"], 2); }},
        {"no matching marker", [](MapMovement& t) { json m = t.map(); m["markers"].erase(1); return m; }, false, "", now, "waiting",
         "target_marker_missing_locked_or_ambiguous", [](const json& r) { EXPECT_EQ(r["evidence"]["matching_markers"], 0); }},
        {"a ratio exactly at the minimum", [](MapMovement& t) { json m = t.map(); m["marker_zoom_ratio"] = 0.5; return m; }, false, "", now, "action",
         "map.target"},
        {"a ratio exactly at the maximum", [](MapMovement& t) { json m = t.map(); m["marker_zoom_ratio"] = 4; return m; }, false, "", now, "action",
         "map.target"},
        {"a ratio below the minimum", [](MapMovement& t) { json m = t.map(); m["marker_zoom_ratio"] = 0.25; return m; }, false, "", now, "action",
         "map.zoom", [](const json& r) {
             EXPECT_EQ(r["action"]["delta"], 120);
             EXPECT_EQ(r["action"]["point"], json({930.0, 580.0}));
             EXPECT_EQ(r["next_receipt"]["pose_signature"], r["evidence"]["pose_signature"]);
         }},
        {"a ratio above the maximum", [](MapMovement& t) { json m = t.map(); m["marker_zoom_ratio"] = 8; return m; }, false, "", now, "action",
         "map.zoom", [](const json& r) { EXPECT_EQ(r["action"]["delta"], -120); }},
        {"no ratio range", [](MapMovement& t) { json m = t.map(); m["markers"][1].erase("ratio_max"); return m; }, false, "", now, "waiting",
         "marker_current_visibility_ratio_missing"},
        {"a target 3000 px left of a 1000 px area",
         [](MapMovement& t) {
             json m = t.map();
             m["safe_rect"] = {400, 0, 1100, 1080};
             m["pose"]["world_size"] = 10000;
             m["markers"][1]["map_position"] = {-3040, -40};
             return m;
         },
         false, "", now, "action", "map.pan", [](const json& r) {
             EXPECT_EQ(r["action"]["start"], json({570.0, 580.0}));
             EXPECT_EQ(r["action"]["end"], json({1270.0, 580.0}));
             EXPECT_EQ(r["action"]["kind"], "map_drag");
         }},
        {"a pan of 12 px or less in a 10 px wide area",
         [](MapMovement& t) {
             json m = t.map();
             m["safe_rect"] = {900, 0, 110, 1080};
             m["markers"][1]["map_position"] = {-15, -40};
             return m;
         },
         false, "", now, "waiting", "insufficient_pan_space"},
        {"a marker beyond half the world", [](MapMovement& t) { json m = t.map(); m["markers"][1]["map_position"] = {2001, 0}; return m; }, false, "",
         now, "waiting", "movement_evidence_unavailable:marker_outside_map_extent"},
        {"the same pose after a pan", [](MapMovement& t) { return t.map(); }, false, "pan_sent", now, "waiting",
         "map_pan_or_zoom_effect_unconfirmed_no_repeat"},
        {"a selection not yet shown", [](MapMovement& t) { return t.map(); }, false, "select_sent", now, "waiting",
         "target_selection_effect_unconfirmed_no_resend"},
        {"a local map of another world", [](MapMovement& t) { json m = t.map(); m["world_data_key"] = "Elsewhere"; return m; }, false, "", now,
         "action", "map.world", [](const json& r) { EXPECT_EQ(r["action"]["point"], json({160.0, 60.0})); }},
        {"another world after the world button", [](MapMovement& t) { json m = t.map(); m["world_data_key"] = "Elsewhere"; return m; }, false,
         "world_sent", now, "waiting", "region_transition_unconfirmed_no_resend"},
        {"the world map with the goal's region",
         [](MapMovement& t) {
             json m = t.map();
             m["pose"]["map_type"] = 1;
             m["world_data_key"] = nullptr;
             json region = kit::location_detail({{"title", "티르코네일"}});
             region["location_type"] = 3;
             m["markers"] = json::array({kit::map_marker("region", 400, -100, region)});
             return m;
         },
         false, "", now, "action", "map.region", [](const json& r) { EXPECT_EQ(r["next_receipt"]["phase"], "region_sent"); }},
        {"the world map after the region click", [](MapMovement& t) { json m = t.map(); m["pose"]["map_type"] = 1; return m; }, false, "region_sent",
         now, "waiting", "region_selection_effect_unconfirmed_no_resend"},
        {"the world map without the region", [](MapMovement& t) { json m = t.map(); m["pose"]["map_type"] = 1; return m; }, false, "", now,
         "waiting", "region_marker_missing_or_ambiguous"},
        {"a coordinate goal long-presses its point", [](MapMovement& t) { json m = t.map(); m["hold_threshold"] = 0.5; return m; }, true, "", now,
         "action", "map.target", [](const json& r) {
             EXPECT_EQ(r["action"]["kind"], "map_long_press");
             EXPECT_EQ(r["action"]["hold_seconds"], 0.65);
             EXPECT_EQ(r["action"]["point"], json({1060.0, 490.0}));
             EXPECT_EQ(r["evidence"]["marker_key"], "explicit-current-map-coordinate");
         }},
        {"a coordinate goal needs no zoom", [](MapMovement& t) { json m = t.map(); m["marker_zoom_ratio"] = 100; return m; }, true, "", now, "action",
         "map.target"},
        {"a coordinate goal without the hold setting",
         [](MapMovement& t) { json m = t.map(); m.erase("hold_threshold"); m["hold_threshold_missing"] = "current_long_press_setting_missing"; return m; },
         true, "", now, "waiting", "current_map_long_press_threshold_missing:current_long_press_setting_missing"},
        {"a coordinate goal with a hold of 12 s", [](MapMovement& t) { json m = t.map(); m["hold_threshold"] = 12; return m; }, true, "", now,
         "waiting", "current_map_long_press_threshold_invalid"},
        {"a long-pressed point 2 px away is the selection",
         [](MapMovement& t) {
             json m = t.map();
             json selected = kit::map_marker("pressed", 101.5, 50, kit::location_detail(json::object()));
             selected["long_press"] = true;
             m["selected"] = selected;
             m["panel"] = kit::move_panel(m);
             return m;
         },
         true, "", now, "action", "map.move"},
        {"a portrait map with a selection but no panel",
         [](MapMovement& t) {
             json m = t.map();
             m["viewport"] = {1080, 1920};
             m["pose"]["layout_size_ui"] = {1080, 1920};
             m["safe_rect"] = {0, 0, 1080, 1920};
             m["markers"][0]["selected"] = true;
             return m;
         },
         false, "", now, "waiting", "movement_evidence_unavailable:portrait_selected_panel_missing"},
        {"a canvas scaled unevenly", [](MapMovement& t) { json m = t.map(); m["pose"]["layout_size_ui"] = {1920, 1000}; return m; }, false, "", now,
         "waiting", "movement_evidence_unavailable:map_viewport_scale_mismatch"},
        {"a safe area beyond the client", [](MapMovement& t) { json m = t.map(); m["safe_rect"] = {0, 0, 1921, 1080}; return m; }, false, "", now,
         "waiting", "movement_evidence_unavailable:safe_rect_outside_viewport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json m = c.observation(*this);
        const json& g = c.coordinate ? coordinate_goal : goal;
        json r = c.receipt_phase.empty() ? json() : receipt(m, c.receipt_phase, g);
        if (c.receipt_phase == "pan_sent") r["pose_signature"] = mv::detail::pose(m).signature;
        const json result = mv::plan_movement(m, g, r, c.at);
        EXPECT_EQ(result["status"], c.status) << result.dump();
        if (c.status == "waiting") {
            EXPECT_EQ(result["wait_reason"], c.reason_or_role);
            EXPECT_EQ(result["next_receipt"], r);
        } else if (c.status == "action") {
            EXPECT_EQ(result["action"]["role"], c.reason_or_role);
            EXPECT_EQ(result["next_receipt"]["owner"], mv::detail::owner(m));
        }
        if (c.check) c.check(result);
    }
}

TEST_F(MapMovement, ReceiptsAndBadValuesLeaveTheReceiptAsGiven) {
    const auto now = clock.utc_now();
    const json m = map();
    // An empty receipt is none; one of another goal blocks until replaced.
    EXPECT_EQ(mv::plan_movement(m, goal, json::object(), now)["action"]["role"], "map.target");
    json other = receipt(m, "select_sent", goal);
    other["goal_key"] = key(coordinate_goal);
    EXPECT_EQ(mv::plan_movement(m, goal, other, now)["wait_reason"], "movement_evidence_unavailable:pending_movement_owner_or_goal_changed");

    const json pending = receipt(m, "zoom_sent", goal);
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string reason;
    } cases[] = {
        {"a NaN zoom ratio", [](json& o) { o["marker_zoom_ratio"] = std::numeric_limits<double>::quiet_NaN(); },
         "movement_evidence_unavailable:non_finite_coordinate"},
        {"a boolean coordinate", [](json& o) { o["markers"][1]["map_position"] = {true, 100}; },
         "movement_evidence_unavailable:non_finite_coordinate"},
        {"a coordinate of one number", [](json& o) { o["markers"][1]["map_position"] = {200}; }, "movement_evidence_unavailable:coordinate_pair_missing"},
        {"a capture time without zone", [](json& o) { o["captured_at"] = "2026-12-16T10:00:00"; },
         "movement_evidence_unavailable:observation_timezone_missing"},
        {"a zoom out of range", [](json& o) { o["pose"]["zoom"] = 17; }, "movement_evidence_unavailable:map_pose_invalid"},
        {"no viewport size", [](json& o) { o["viewport"] = {0, 1080}; }, "movement_evidence_unavailable:map_viewport_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json o = m;
        c.edit(o);
        json r = pending;
        r["captured_at"] = o["captured_at"];
        const json result = mv::plan_movement(o, goal, r, now);
        EXPECT_EQ(result["wait_reason"], c.reason);
        EXPECT_EQ(result["next_receipt"], r);
        EXPECT_EQ(result["evidence"], json({{"required", "current map marker/pose/panel and character owner"}}));
    }
    EXPECT_EQ(mv::plan_npc_movement(m, goal, nullptr, now), mv::plan_movement(m, goal, nullptr, now));
}

// The planner fed its own receipts over a scripted series of observations:
// exactly one input for each new observation, none while one repeats.
TEST_F(MapMovement, AWalkFromClosedMapToArrival) {
    json closed = map();
    closed["map_visible"] = false;
    json elsewhere = map();
    elsewhere["world_data_key"] = "Elsewhere";
    json world = map();
    world["pose"]["map_type"] = 1;
    json region = kit::location_detail({{"title", "티르코네일"}});
    region["location_type"] = 3;
    world["markers"] = json::array({kit::map_marker("region", 400, -100, region)});
    json far = map();
    far["markers"][1]["map_position"] = {1500, 100};
    json near = far;
    near["pose"]["centre"] = {1200, 100};
    json selected = selected_map();
    selected["pose"] = near["pose"];
    selected["markers"][1]["map_position"] = {1500, 100};
    selected["selected"]["map_position"] = {1500, 100};
    json walking = selected;
    walking["map_visible"] = false;
    json there = walking;
    there["world_position"] = {100.5, 50.0};

    const struct {
        const json* observation;
        std::string role;  // empty: a wait
    } steps[] = {
        {&closed, "map.open"},   {&closed, ""},      {&elsewhere, "map.world"}, {&elsewhere, ""}, {&world, "map.region"}, {&world, ""},
        {&far, "map.pan"},       {&far, ""},         {&near, "map.target"},     {&near, ""},      {&selected, "map.move"},
        {&selected, ""},         {&walking, ""},     {&there, "arrived"},
    };
    json receipt;
    int inputs = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        json o = *steps[i].observation;
        o["captured_at"] = base::iso_utc(clock.utc_now());
        const json result = mv::plan_movement(o, goal, receipt, clock.utc_now());
        if (steps[i].role == "arrived") {
            EXPECT_EQ(result["status"], "arrived") << result.dump();
        } else if (steps[i].role.empty()) {
            EXPECT_EQ(result["status"], "waiting") << result.dump();
        } else {
            ASSERT_EQ(result["status"], "action") << result.dump();
            EXPECT_EQ(result["action"]["role"], steps[i].role);
            ++inputs;
        }
        receipt = result["next_receipt"];
        clock.advance(1s);
    }
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(receipt["phase"], "arrived");
}


// ---- gathering selection ----

TEST(GatherTape, EveryAuthoredNodeHasATapeOnTheShippedLayout) {
    const json routes = movement_document(SHIPPED_ROOT)->at("gather_routes");
    ASSERT_FALSE(routes.empty());
    for (const auto& [node, authored] : routes.items()) {
        SCOPED_TRACE(node);
        const json tape = mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), node, 1920, 1080);
        const json& actions = tape["actions"];
        ASSERT_GE(actions.size(), 4u);
        EXPECT_EQ(actions[0], json({{"kind", "key"}, {"key", "C"}, {"delay_before_seconds", 0}}));
        EXPECT_EQ(actions[1]["role"], "gather.tab.LivingSkill");
        EXPECT_EQ(actions.back()["role"], "gather.item." + node);
        for (const json& row : actions) {
            if (row["kind"] == "key") continue;
            EXPECT_EQ(row["delay_before_seconds"], row["kind"] == "scroll" ? 0.2 : 0.5);
            EXPECT_TRUE(row["point"][0] > 0 && row["point"][0] < 1920 && row["point"][1] > 0 && row["point"][1] < 1080) << row.dump();
        }
        const json& detail = tape["detail_geometry"];
        EXPECT_EQ(detail["viewport"], json({1920, 1080}));
        // The link lies on the detail card it belongs to.
        const json& frame = detail["frame"];
        const json& link = detail["link_rect"];
        EXPECT_TRUE(link[0] >= frame[0] && link[1] >= frame[1] && link[2] <= frame[2] && link[3] <= frame[3]) << detail.dump();
        EXPECT_TRUE(detail["source"].is_string() && detail["parent_kind"].is_string());
    }
}

TEST(GatherTape, RowsFollowTheLayoutOfTheCurrentCanvas) {
    paths::RootSourceScope root([] { return SHIPPED_ROOT; });
    const auto scrolls = [](const json& tape) {
        json deltas = json::array();
        for (const json& row : tape["actions"]) {
            if (row["kind"] == "scroll") {
                EXPECT_EQ(row["role"], "gather.list.scroll");
                deltas.push_back(row["delta"]);
            }
        }
        return deltas;
    };
    // The first node needs no scroll; the last of its list one row per wheel step.
    EXPECT_EQ(scrolls(mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "spider-web", 1920, 1080)), json::array());
    const json far = scrolls(mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "reed-bank", 1920, 1080));
    ASSERT_GE(far.size(), 2u);
    for (const json& delta : far) EXPECT_LT(delta.get<int>(), 0);
    EXPECT_EQ(far[0], -600);

    // The same arguments give the same rows; another safe area other points.
    const json tape = mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "reed-bank", 1920, 1080);
    EXPECT_EQ(mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "reed-bank", 1920, 1080), tape);
    const json inset = mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "reed-bank", 1920, 1080, 70, json({60, 0, 1800, 1080}));
    EXPECT_NE(inset["actions"][1]["point"], tape["actions"][1]["point"]);

    // A square client is laid out as portrait: the list panel is centred.
    const json square = mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "spider-web", 1080, 1080);
    EXPECT_EQ(square["actions"].back()["point"][0], 540.0);
    EXPECT_GT(tape["actions"].back()["point"][0].get<double>(), 960.0);

    // Fishing nodes read the fishing link.
    EXPECT_EQ(mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "fishing-03", 1920, 1080)["detail_geometry"]["node_id"], "fishing-03");

    const struct {
        const char* name;
        std::function<void()> call;
        std::string error;
    } refusals[] = {
        {"a node without a route", [] { mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "moon-rock", 1920, 1080); }, "gather_node_not_in_authored_catalog:moon-rock"},
        {"a client without width", [] { mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "spider-web", 0, 1080); }, "gather_selection_viewport_invalid"},
        {"a fractional client size", [] { mv::prepare_gather_tape(SHIPPED_ROOT, fixtures::shipped_documents(fixtures::shipped_rules()), "spider-web", 1920.5, 1080); }, "gather_selection_viewport_invalid"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_text(r.call), r.error);
    }
}

TEST(GatherTape, ANodeInTwoGroupsIsRefused) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "data/snapshots");
    fs::copy_file(SHIPPED_ROOT / MOVEMENT_MAP_FILE, dir / std::string(MOVEMENT_MAP_FILE));
    json catalog = base::read_json_file_strict(SHIPPED_ROOT / "data/snapshots/gather_catalog.json");
    catalog["groups"][1]["nodes"].push_back(catalog["groups"][0]["nodes"][0]);
    base::write_file_atomic(dir / "data/snapshots/gather_catalog.json", catalog.dump());
    paths::RootSourceScope root([] { return SHIPPED_ROOT; });
    EXPECT_EQ(error_text([&] { mv::prepare_gather_tape(dir.path(), fixtures::shipped_documents(fixtures::shipped_rules()), "spider-web", 1920, 1080); }), "gather_source_catalog_identity_ambiguous");
}

TEST(GatherTape, TheTravelLinkIsClickedOnlyInsideTheSafeArea) {
    paths::RootSourceScope root([] { return SHIPPED_ROOT; });
    const json detail = {{"node_id", "fishing-03"},  {"link_kind", "fishing"},      {"owned", true},   {"requirement_met", true},
                         {"link_confirmed", true}, {"settled", true}, {"prepared_link_rect", {100, 200, 1900, 1070}}};
    const json safe = {100, 200, 1800, 870};
    const json click = mv::gather_nearby_candidate(SHIPPED_ROOT, "fishing-03", 1920, 1080, 1.0, safe, detail);
    EXPECT_EQ(click["role"], "gather.travel.fishing-03");
    EXPECT_EQ(click["point"], json({1000.0, 635.0}));
    EXPECT_EQ(click["source_rect"], detail["prepared_link_rect"]);
    EXPECT_EQ(click["evidence"]["geometry_source"], "prepared common gather.travel layout");

    const struct {
        const char* name;
        std::function<void(json&, json&, json&)> edit;  // detail, safe area, scale
        std::string error;
    } refusals[] = {
        {"a link one pixel right of the safe area", [](json& d, json&, json&) { d["prepared_link_rect"][2] = 1901; },
         "prepared_gather_link_outside_safe_area"},
        {"a link one pixel above it", [](json& d, json&, json&) { d["prepared_link_rect"][1] = 199; }, "prepared_gather_link_outside_safe_area"},
        {"a fishing node with the nearby link", [](json& d, json&, json&) { d["link_kind"] = "nearby"; }, "current_egg_detail_or_requirements_unconfirmed"},
        {"a card not settled", [](json& d, json&, json&) { d["settled"] = false; }, "current_egg_detail_or_requirements_unconfirmed"},
        {"no prepared link", [](json& d, json&, json&) { d.erase("prepared_link_rect"); }, "prepared_gather_link_required"},
        {"a safe area beyond the client", [](json&, json& s, json&) { s[2] = 1900; }, "current_canvas_or_safe_rect_missing"},
        {"no canvas scale", [](json&, json&, json& scale) { scale = 0; }, "current_canvas_or_safe_rect_missing"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        json d = detail;
        json s = safe;
        json scale = 1.0;
        r.edit(d, s, scale);
        EXPECT_EQ(error_text([&] { mv::gather_nearby_candidate(SHIPPED_ROOT, "fishing-03", 1920, 1080, scale, s, d); }), r.error);
    }
    EXPECT_EQ(error_text([&] { mv::gather_nearby_candidate(SHIPPED_ROOT, "fishing-03", 0, 1080, 1.0, safe, detail); }), "current_viewport_invalid");
}

}  // namespace
}  // namespace torvek2
