// The HUD Interaction button of the owned spawned InstantProp: the join of
// a HUD observation to the owned objective and its one world target row,
// the probe-then-click proposal, the opt-in provider and the pointer
// guard's scene reader.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/world_target_records.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/objective_inventory_policy.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "hud_button_kit.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace wi = world_object_interaction;
namespace wt = world_targets;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using testing::GoalWorld;

constexpr std::int64_t PROP = 51001;
constexpr const char* POINTER_AT = "2026-12-16T03:00:00.900000+00:00";

// The goal world with the shipped world target pins, one owned inspect
// objective of prop 51001 and its world target rows as the world target
// join makes them (slot 3 is the HUD's target, slot 9 another spawn of the
// same prop), and the HUD's observation of the Interaction button.
struct HudWorld : GoalWorld {
    json frame;
    json typed;

    static json hud_key(std::uint32_t slot = 3, std::uint16_t generation = 7) { return wt::entity_key(wt::slot_key_bytes(4, slot, generation)); }

    static json spawn(std::uint32_t slot, std::uint16_t generation) { return fixtures::quest_core::world_target_spawn(PROP, slot, generation); }

    // The rows the world target join makes of a stable read of `spawns`.
    json rows(const json& node, const json& snapshot, json spawns) {
        return wt::bind_current_world_targets(dir.path(), node, snapshot,
                                              fixtures::quest_core::world_target_snapshot(dir.path(), std::move(spawns), STARTED, CHARACTER));
    }

    explicit HudWorld(json program = inspect(0, PROP)) {
        for (const std::string_view file : {wt::SOURCE_REF, MOVEMENT_MAP_FILE, std::string_view("data/arbeit-quest-ui-r3/source-pins.json"),
                                            objective_inventory::FAKE_ITEMS_FILE, objective_inventory::REQUIREMENT_SCOPE_FILE}) {
            fixtures::write_text(dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
        frame = snapshot({std::move(program)});
        frame.update(json{{"captured_at", NOW},
                          {"frame_id", "frame-1"},
                          {"window_signature", "sig-1"},
                          {"pid", 4242},
                          {"process_started_at", STARTED},
                          {"input_owner", {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", NOW}}},
                          {"viewport", {{"width", 1920}, {"height", 1080}}},
                          {"current_context", {{"safe_rect", {10, 20, 1910, 1060}}}}});
        frame["current_world_targets"] = rows(node(0), frame, json::array({spawn(3, 7), spawn(9, 2)}));
        frame["world_object_node"] = node(0);
        typed = testing::hud_button_observation(POINTER_AT, std::string(wi::OBSERVATION_SOURCE), std::string(wi::EVENT_KIND));
        typed["pointer_semantics"] = {{"callback", {{"pointer", 0x7000}, {"method", 0x9000}, {"target", 0x7100}}},
                                      {"hud_action_id", 17},
                                      {"hud_action_sheet", 3001},
                                      {"interaction_id", 88},
                                      {"instant_prop_id", PROP},
                                      {"entity_key", hud_key()},
                                      {"main_state", 1}};
        typed["source_refs"] = {std::string(wi::SOURCE_REF) + "#sha256=" + std::string(64, 'b')};
    }

    json propose() const { return wi::build_world_proposal(dir.path(), typed, frame, node(0)); }

    // The next tick after `probe` was sent.
    void observe_probe(const json& probe) {
        testing::observe_hud_probe(typed, frame, probe, "2026-12-16T03:00:02Z", "2026-12-16T03:00:01.500000+00:00",
                                   "2026-12-16T03:00:01.900000+00:00");
    }
};

TEST(WorldInteractionProposal, TheHudButtonIsProbedThenClickedForTheOwnedProp) {
    HudWorld w;
    const json probe_result = w.propose();
    EXPECT_EQ(probe_result["missing"], json::array());
    const json& probe = probe_result["action_proposals"]["inspect-0"];
    ASSERT_TRUE(probe.is_object()) << probe_result.dump();
    const json& action = probe["action"];
    EXPECT_EQ(action["kind"], "pointer_probe");
    EXPECT_EQ(action["role"], wi::TARGET_ID);
    EXPECT_EQ(action["point"], json({1748, 948}));
    EXPECT_EQ(action["source_rect"], json({1700, 900, 1796, 996}));
    // The safe area left 10, top 20, right 1910, bottom 1060 is sent as x, y, width, height.
    EXPECT_EQ(action["safe_rect"], json({10, 20, 1900, 1040}));
    EXPECT_EQ(action["safe_rect_format"], "physical-client-xywh");
    EXPECT_EQ(action["probe_context"]["source_guard_kind"], wi::GUARD_KIND);
    EXPECT_EQ(action["probe_context"]["target_id"], wi::TARGET_ID);
    EXPECT_EQ(action["probe_context"]["node_id"], "inspect-0");
    EXPECT_EQ(action["input_epoch"], "epoch-1");
    EXPECT_FALSE(action.contains("pointer_verified"));

    const json& binding = probe["current_binding"];
    const json bound = {{"quest_id", 501},        {"instance_id", 11},   {"accept_time", 1765846800},
                        {"step_id", 3},           {"objective_index", 0}, {"instant_prop_id", PROP},
                        {"hud_action_id", 17},    {"interaction_id", 88}, {"target_identity_pointer", 4096 + 3},
                        {"node_id", "inspect-0"}};
    for (const auto& [key, value] : bound.items()) {
        EXPECT_EQ(binding[key], value) << key;
    }
    EXPECT_EQ(binding["entity_key"], HudWorld::hud_key());
    EXPECT_FALSE(binding.contains("fake_acquisition"));
    EXPECT_EQ(probe["context"]["input_owner"]["epoch"], "epoch-1");
    EXPECT_EQ(probe["context"]["source_revision"], std::string(64, 'a'));

    // The world interaction proof comes first, with the objective count now.
    const json& proof = probe_result["ui_effect_proofs"][0];
    EXPECT_EQ(proof["phase"], wi::EFFECT_PHASE);
    EXPECT_EQ(proof["fields"], json({{"objective_count", 0}}));
    EXPECT_EQ(probe_result["interaction_ready"][0]["kind"], wi::READINESS_KIND);
    EXPECT_EQ(probe_result["interaction_ready"][0]["process_started_at"], GoalWorld::STARTED);
    const json& seen = probe_result["world_ui"];
    EXPECT_EQ(seen["spawned_target"]["entity_key"], HudWorld::hud_key());
    EXPECT_EQ(seen["pointer_semantics"]["objective_count"], 0);
    EXPECT_EQ(seen["pointer_semantics"]["occurrence"]["accept_time"], 1765846800);

    // After the game's cache showed the probe pixel: the click there, which
    // expects a later count that differs from the count now.
    w.observe_probe(probe["action"]);
    const json click_result = w.propose();
    const json& click = click_result["action_proposals"]["inspect-0"];
    ASSERT_TRUE(click.is_object()) << click_result.dump();
    EXPECT_EQ(click["action"]["kind"], "pointer_click");
    EXPECT_EQ(click["action"]["point"], action["point"]);
    EXPECT_EQ(click["action"]["pointer_verified"]["confirmed"], true);
    EXPECT_EQ(click["expected_effect"]["phase"], wi::EFFECT_PHASE);
    EXPECT_EQ(click["expected_effect"]["changed_fields"], json({{"objective_count", 0}}));
    EXPECT_FALSE(click["expected_effect"].contains("fields"));
}

TEST(WorldInteractionProposal, AFakeItemGainCarriesItsAcquisitionAndAnUncountedEffectAsksForCompletion) {
    json gain = GoalWorld::gain(0, 7001);
    gain["data"]["values"]["InstantPropName"] = GoalWorld::sheet_id("InstantPropSheetId", PROP);
    HudWorld w(gain);
    const json result = w.propose();
    const json& binding = result["action_proposals"]["inspect-0"]["current_binding"];
    ASSERT_TRUE(binding.contains("fake_acquisition")) << result.dump();
    EXPECT_EQ(binding["fake_acquisition"]["output_item"]["item_id"], 7001);

    // Without a confirmed typed effect the fields stay absent and the click
    // asks for the objective's completion instead of a count change.
    w.frame["objective_programs"][0]["typed_effect"]["confirmed"] = false;
    const json unconfirmed = w.propose();
    EXPECT_EQ(unconfirmed["ui_effect_proofs"][0]["fields"], json::object());
    EXPECT_TRUE(unconfirmed["world_ui"]["pointer_semantics"]["objective_count"].is_null());
    w.observe_probe(unconfirmed["action_proposals"]["inspect-0"]["action"]);
    const json click = w.propose()["action_proposals"]["inspect-0"];
    EXPECT_EQ(click["expected_effect"]["fields"], json({{"objective_complete", true}}));
    EXPECT_FALSE(click["expected_effect"].contains("changed_fields"));
}

TEST(WorldInteractionProposal, TheJoinRefusesAnythingButOneOwnedTargetOfTheCurrentOccurrence) {
    const struct {
        const char* name;
        std::function<void(HudWorld&)> change;
        std::string reason;
        bool pending;
    } cases[] = {
        {"the HUD names an entity no row has", [](HudWorld& w) { w.typed["pointer_semantics"]["entity_key"] = HudWorld::hud_key(5, 1); },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"the same slot in a newer generation", [](HudWorld& w) { w.typed["pointer_semantics"]["entity_key"] = HudWorld::hud_key(3, 8); },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"two rows of the HUD's entity",
         [](HudWorld& w) { w.frame["current_world_targets"].push_back(w.frame["current_world_targets"][0]); }, std::string(wi::MSG_NOT_ONE_TARGET),
         true},
        {"the row of another character",
         [](HudWorld& w) {
             for (json& row : w.frame["current_world_targets"]) row["character_id"] = "5";
         },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"a stale row",
         [](HudWorld& w) {
             for (json& row : w.frame["current_world_targets"]) row["observed_at"] = "2026-12-16T02:59:55Z";
         },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"the row of another process start",
         [](HudWorld& w) { w.frame["current_world_targets"][0]["process_started_at"] = "2026-01-02T03:04:06+00:00"; },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"an unowned row", [](HudWorld& w) { w.frame["current_world_targets"][0]["owner_verified"] = false; }, std::string(wi::MSG_NOT_ONE_TARGET),
         true},
        {"the HUD on another prop", [](HudWorld& w) { w.typed["pointer_semantics"]["instant_prop_id"] = PROP + 1; },
         std::string(wi::MSG_NOT_ONE_TARGET), true},
        {"a complete objective",
         [](HudWorld& w) { w.frame["objective_programs"][0]["typed_effect"]["complete"] = true; }, std::string(wi::MSG_COMPLETE), true},
        {"no confirmed quest", [](HudWorld& w) { w.frame["current_quest"]["confirmed"] = false; }, std::string(wi::MSG_QUEST_REQUIRED), false},
        {"another quest is current", [](HudWorld& w) { w.frame["current_quest"]["quest_id"] = 502; }, std::string(wi::MSG_QUEST_REQUIRED), false},
        {"no accept time anywhere", [](HudWorld& w) { w.frame["current_quest"].erase("accept_time"); },
         std::string(wi::MSG_OCCURRENCE_INCOMPLETE), false},
        {"the node's step is not the quest's", [](HudWorld& w) { w.frame["world_object_node"]["step_id"] = 4; },
         std::string(wi::MSG_OCCURRENCE_CHANGED), false},
        {"no safe area", [](HudWorld& w) { w.frame.erase("current_context"); }, std::string(wi::MSG_SAFE_RECT), false},
    };
    for (const auto& c : cases) {
        HudWorld w;
        c.change(w);
        const json node = w.frame["world_object_node"];
        const auto run = [&] { wi::build_world_proposal(w.dir.path(), w.typed, w.frame, node); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(run), c.reason) << c.name;
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(run), c.reason) << c.name;
        }
    }
    // The frame's own safe area stands in for the current context's.
    HudWorld w;
    w.frame.erase("current_context");
    w.frame["safe_rect"] = {0, 0, 1920, 1080};
    EXPECT_EQ(w.propose()["action_proposals"]["inspect-0"]["action"]["safe_rect"], json({0, 0, 1920, 1080}));
}

TEST(WorldInteractionProposal, TheJoinWithoutItsBindingExtendsTheObservationAndRefusesAsTheBindingDoes) {
    // What a join answers: the extended observation, or its refusal.
    const auto joined = [](const std::function<void(json&)>& join, json typed) -> json {
        try {
            join(typed);
            return typed;
        } catch (const std::exception& e) {
            return {{"refused", e.what()}};
        }
    };
    const auto gain = [](std::int64_t item) {
        json program = GoalWorld::gain(0, item);
        program["data"]["values"]["InstantPropName"] = GoalWorld::sheet_id("InstantPropSheetId", PROP);
        return program;
    };
    const struct {
        const char* name;
        json program;
        std::function<void(HudWorld&)> change;
    } cases[] = {
        {"an interaction", GoalWorld::inspect(0, PROP), [](HudWorld&) {}},
        {"a fake item gain", gain(7001), [](HudWorld&) {}},
        {"a gain of an unknown fake item", gain(7999), [](HudWorld&) {}},
        {"no world target row", GoalWorld::inspect(0, PROP), [](HudWorld& w) { w.frame["current_world_targets"] = json::array(); }},
        {"a complete objective", GoalWorld::inspect(0, PROP),
         [](HudWorld& w) { w.frame["objective_programs"][0]["typed_effect"]["complete"] = true; }},
        {"another quest is current", GoalWorld::inspect(0, PROP), [](HudWorld& w) { w.frame["current_quest"]["quest_id"] = 502; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HudWorld w(c.program);
        c.change(w);
        const json node = w.frame["world_object_node"];
        const json bound = joined([&](json& typed) { wi::bind_world_target(w.dir.path(), typed, w.frame, node); }, w.typed);
        EXPECT_EQ(joined([&](json& typed) { wi::join_world_target(w.dir.path(), typed, w.frame, node); }, w.typed), bound);
    }
    // The unknown item is the acquisition's own refusal.
    HudWorld unknown(gain(7999));
    EXPECT_THROW(wi::bind_world_target(unknown.dir.path(), unknown.typed, unknown.frame, unknown.frame["world_object_node"]), std::invalid_argument);
}

// A session the provider or the guard opened: the process it names, and the
// HUD observation it answers (or the failure it raises), counted.
class ScriptedWorldSession : public quest_ui_actions::PointerSceneSession, public wi::WorldInteractionRead {
public:
    struct Script {
        std::uint32_t pid = 4242;
        std::string started_at = GoalWorld::STARTED;
        json typed;
        std::string pending;  // raised as MapReadPending when not empty
        std::filesystem::path data_root;  // the join's documents
        int opened = 0;
        int reads = 0;
        json read_frame;
    };
    explicit ScriptedWorldSession(Script& script) : s_(script) { ++s_.opened; }
    std::uint32_t process_id() const override { return s_.pid; }
    std::string process_started_at() const override { return s_.started_at; }
    std::filesystem::path data_root() const override { return s_.data_root; }
    json current_layout(const std::string&) override { return json::object(); }
    json attach_current_geometry(json snapshot, const json&) override { return snapshot; }
    void assert_stable() override {}
    json current_world_ui(const json& frame) override {
        ++s_.reads;
        s_.read_frame = frame;
        if (!s_.pending.empty()) throw MapReadPending(s_.pending);
        json typed = s_.typed;
        wi::bind_world_target(s_.data_root, typed, frame, value_of(frame, "world_object_node"));
        return typed;
    }

private:
    Script& s_;
};

wi::WorldObjectUIProvider::SessionFactory scripted(ScriptedWorldSession::Script& script) {
    return [&script](std::uint32_t) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
        return std::make_unique<ScriptedWorldSession>(script);
    };
}

TEST(WorldObjectUIProvider, ReadsOnlyWhenEnabledForAnInspectNodeOfTheBoundProcess) {
    HudWorld w;
    // The snapshot carries the quest state; the provider hands it to the frame.
    json snapshot = w.frame;
    json frame = {{"captured_at", GoalWorld::NOW},    {"frame_id", "frame-1"},         {"window_signature", "sig-1"},
                  {"pid", 4242},                      {"process_started_at", GoalWorld::STARTED},
                  {"session_id", "session-1"},        {"character_id", GoalWorld::CHARACTER},
                  {"viewport", w.frame["viewport"]},  {"current_context", w.frame["current_context"]}};
    snapshot.erase("world_object_node");
    ScriptedWorldSession::Script script;
    script.typed = w.typed;
    script.data_root = w.dir.path();
    const json window = {{"pid", 4242}};
    const json node = GoalWorld::node(0);

    const wi::WorldObjectUIProvider provider(true, w.dir.path(), scripted(script));
    json answered_frame = frame;
    const json result = provider(window, node, snapshot, answered_frame);
    EXPECT_EQ(result["missing"], json::array()) << result.dump();
    EXPECT_EQ(result["action_proposals"]["inspect-0"]["action"]["kind"], "pointer_probe");
    EXPECT_EQ(result["game_inputs"], 0);
    EXPECT_EQ(result["world_ui"]["spawned_target"]["entity_key"], HudWorld::hud_key());
    // The frame the guard copies later names the node and carries the quest state.
    EXPECT_EQ(answered_frame["world_object_node"], node);
    EXPECT_EQ(answered_frame["now"], GoalWorld::NOW);
    EXPECT_EQ(answered_frame["current_world_targets"], snapshot["current_world_targets"]);
    EXPECT_EQ(answered_frame["input_owner"], snapshot["input_owner"]);
    EXPECT_EQ(script.read_frame["world_object_node"], node);
    EXPECT_EQ(script.opened, 1);

    const json empty = {{"action_proposals", json::object()}, {"ui_effect_proofs", json::array()}, {"interaction_ready", json::array()},
                        {"missing", json::array()}, {"game_inputs", 0}};
    const auto missing_of = [&](const wi::WorldObjectUIProvider& p, const json& win, json f) { return p(win, node, snapshot, f)["missing"]; };
    const struct {
        const char* name;
        json window;
        std::function<void(json&)> change_frame;
        std::function<void(ScriptedWorldSession::Script&)> change_script;
        std::string reason;
        bool opens;
    } cases[] = {
        {"no pid, frame pid -1", json::object(), [](json& f) { f["pid"] = -1; }, {}, std::string(wi::MSG_PID), false},
        {"pid as text", {{"pid", "4242"}}, {}, {}, std::string(wi::MSG_PID), false},
        {"no pid anywhere", json::object(), [](json& f) { f.erase("pid"); }, {}, std::string(wi::MSG_PID), false},
        {"a reused pid of another start", window, {}, [](auto& s) { s.started_at = "2026-01-02T03:04:06+00:00"; }, std::string(wi::MSG_LIFETIME),
         true},
        {"a session on another process", window, {}, [](auto& s) { s.pid = 4243; }, std::string(wi::MSG_LIFETIME), true},
        {"the HUD not caught up yet", window, {}, [](auto& s) { s.pending = "current HUD target key is absent or not updated"; },
         "current HUD target key is absent or not updated", true},
    };
    for (const auto& c : cases) {
        ScriptedWorldSession::Script s;
        s.typed = w.typed;
        s.data_root = w.dir.path();
        if (c.change_script) c.change_script(s);
        json f = frame;
        if (c.change_frame) c.change_frame(f);
        EXPECT_EQ(missing_of(wi::WorldObjectUIProvider(true, w.dir.path(), scripted(s)), c.window, f), json::array({c.reason})) << c.name;
        EXPECT_EQ(s.opened, c.opens ? 1 : 0) << c.name;
    }

    // Another operation: the empty answer, no session; disabled: one reason.
    ScriptedWorldSession::Script untouched;
    json f = frame;
    EXPECT_EQ(wi::WorldObjectUIProvider(true, w.dir.path(), scripted(untouched))(window, GoalWorld::node(0, "dialogue.talk"), snapshot, f), empty);
    json disabled = empty;
    disabled["missing"] = json::array({wi::MSG_DISABLED});
    EXPECT_EQ(wi::WorldObjectUIProvider(false, w.dir.path(), scripted(untouched))(window, node, snapshot, f), disabled);
    EXPECT_EQ(untouched.opened, 0);
    EXPECT_FALSE(f.contains("world_object_node"));
}

TEST(WorldObjectSceneReader, RereadsTheSceneOnlyForItsOwnGuardAndNode) {
    HudWorld w;
    ScriptedWorldSession::Script script;
    script.typed = w.typed;
    script.data_root = w.dir.path();
    ScriptedWorldSession session(script);
    const json probe = w.propose()["action_proposals"]["inspect-0"]["action"]["probe_context"];
    const auto [candidate, observation] = wi::world_object_scene_reader(session, probe, w.frame);
    EXPECT_EQ(candidate, w.typed["candidate"]);
    // Joined again, so the pointer semantics are those the proposal was made with.
    EXPECT_EQ((*observation)["pointer_semantics"]["objective_count"], 0);
    EXPECT_EQ(script.reads, 1);

    json other_guard = probe;
    other_guard["source_guard_kind"] = "story-ui";
    EXPECT_EQ(error_text<MemoryValueError>([&] { wi::world_object_scene_reader(session, other_guard, w.frame); }), wi::MSG_WRONG_GUARD);
    json other_node = probe;
    other_node["node_id"] = "inspect-1";
    EXPECT_EQ(error_text<MemoryValueError>([&] { wi::world_object_scene_reader(session, other_node, w.frame); }), wi::MSG_NODE_CHANGED);
    json no_node = w.frame;
    no_node.erase("world_object_node");
    EXPECT_EQ(error_text<MemoryValueError>([&] { wi::world_object_scene_reader(session, probe, no_node); }), wi::MSG_NODE_CHANGED);
    EXPECT_EQ(script.reads, 1);
}

}  // namespace
}  // namespace torvek2
