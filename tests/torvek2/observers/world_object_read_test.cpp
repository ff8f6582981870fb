// The bound HUD interaction observation on the client: the HUD read of the
// character's system containers, the join to the owned objective, the
// spawned target's recheck and the final checks, then the proposal, the
// provider and the pointer guard's re-read over a real session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/direct_dialogue_ui_view.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "hud_read_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace wi = world_object_interaction;
namespace wu = world_ui;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using testing::HudReadKit;

TEST(WorldObjectReadTest, TheHudButtonOfTheTargetedPropIsReadAndJoinedToTheOwnedObjective) {
    HudReadKit kit;
    auto session = kit.world_session();
    const json frame = kit.frame();
    const json typed = session->current_world_ui(frame);

    const json& semantics = typed["pointer_semantics"];
    EXPECT_EQ(semantics["hud_action_id"], 17);
    EXPECT_EQ(semantics["hud_action_sheet"], 3001);
    EXPECT_EQ(semantics["interaction_id"], 88);
    EXPECT_EQ(semantics["instant_prop_id"], 51001);
    EXPECT_TRUE(world_objects::same_entity(semantics["entity_key"], world_objects::key_record(kit.key_bytes())));
    EXPECT_EQ(semantics["callback"]["pointer"], kit.button.on_click);
    EXPECT_EQ(semantics["callback"]["method"], kit.b.base() + fixtures::HUD_CALLBACK_RVA);
    EXPECT_EQ(semantics["system_pointer"], kit.character.system);
    EXPECT_EQ(semantics["slot_pointer"], kit.main);
    EXPECT_EQ(semantics["hud_pointer"], kit.hud_component);
    EXPECT_EQ(semantics["interaction_pointer"], kit.interaction);
    EXPECT_EQ(semantics["main_state"], fixtures::HUD_INTERACTION_STATE);
    EXPECT_EQ(semantics["objective_count"], 0);
    EXPECT_EQ(semantics["occurrence"]["quest_id"], 501);

    // The point comes only from the native button's rectangle.
    const json& candidate = typed["candidate"];
    EXPECT_EQ(candidate["rect_client"], json({2500, 1350, 144, 144}));
    EXPECT_EQ(candidate["button_pointer"], kit.button.button);
    EXPECT_EQ(candidate["window_id"], kit.panel);
    EXPECT_EQ(candidate["window_kind"], "native-ui-root");
    EXPECT_EQ(candidate["index"], 0);
    EXPECT_EQ(candidate["event_kind"], wi::EVENT_KIND);
    EXPECT_EQ(candidate["model_event_id"], kit.button.on_click);
    EXPECT_EQ(candidate["graphic_pointer"], kit.graphic);
    EXPECT_EQ(typed["ui_pointer"], kit.panel);
    EXPECT_EQ(typed["source"], wi::OBSERVATION_SOURCE);
    EXPECT_EQ(typed["observed_at"], typed["pointer_state"]["observed_at"]);
    EXPECT_EQ(typed["source_refs"].size(), 1u);
    EXPECT_EQ(typed["source_refs"][0].get<std::string>().rfind("data/arbeit-world-object.json#sha256=", 0), 0u);
    EXPECT_EQ(typed["spawned_target"]["definition_id"], 51001);
    EXPECT_EQ(typed["spawned_target_recheck"]["confirmed"], true);

    // The proposal: a move-only probe inside the button, the safe area as
    // x, y, width, height.
    const json result = wi::build_world_proposal(kit.sources().data_root, typed, frame, frame["world_object_node"], kit.clock);
    EXPECT_EQ(result["missing"], json::array());
    const json& action = result["action_proposals"]["inspect-0"]["action"];
    EXPECT_EQ(action["kind"], "pointer_probe");
    EXPECT_EQ(action["source_rect"], json({2500, 1350, 2644, 1494}));
    EXPECT_EQ(action["safe_rect"], json({10, 20, 1900, 1040}));
    EXPECT_EQ(action["safe_rect_format"], "physical-client-xywh");
    EXPECT_EQ(action["probe_context"]["source_guard_kind"], wi::GUARD_KIND);
}

TEST(WorldObjectReadTest, AHudNotCaughtUpWithItsTargetOrBusyIsObservedAgain) {
    struct Case {
        const char* name;
        std::function<void(HudReadKit&, json&)> arrange;
        std::string pending;  // MapReadPending text
        std::string refusal;  // MemoryValueError text
    };
    const auto other_key = world_targets::slot_key_bytes(4, 5, 1);
    const std::vector<Case> cases = {
        {"the target key's presence byte 0", [](HudReadKit& k, json&) { k.b.u8(k.interaction + 16, 0); }, std::string(wu::MSG_KEY_NOT_UPDATED), ""},
        {"the component already on a new target, the HUD on the old key",
         [&](HudReadKit& k, json&) { k.set_key(k.interaction + 16, 1, other_key); }, std::string(wu::MSG_KEY_NOT_UPDATED), ""},
        {"the HUD still showing the old interaction id", [](HudReadKit& k, json&) { k.b.i32(k.hud_component + 32, 87); },
         std::string(wu::MSG_PROP_NOT_UPDATED), ""},
        {"a target with prop id 0", [](HudReadKit& k, json&) { k.b.i32(k.interaction + 32, 0); }, std::string(wu::MSG_PROP_NOT_UPDATED), ""},
        {"the main button on another branch", [](HudReadKit& k, json&) { k.b.i32(k.main_state + 16, 0); },
         std::string(wu::MSG_NOT_INTERACTION_BRANCH), ""},
        {"the HUD's last main button state on another branch", [](HudReadKit& k, json&) { k.b.i32(k.hud_component + 28, 0); },
         std::string(wu::MSG_NOT_INTERACTION_BRANCH), ""},
        {"an interaction already running", [](HudReadKit& k, json&) { k.b.i32(k.interaction + 36, 88); }, std::string(wu::MSG_RUNNING), ""},
        {"an invisible button", [](HudReadKit& k, json&) { k.b.u8(k.button.base + 16, 0); }, std::string(wu::MSG_CONTROL_NOT_UNIQUE), ""},
        {"another character", [](HudReadKit&, json& f) { f["character_id"] = "99"; }, std::string(wu::MSG_CHARACTER_DIFFERS), ""},
        {"both keys on another entity than the owned target",
         [&](HudReadKit& k, json&) {
             k.set_key(k.interaction + 16, 1, other_key);
             k.set_key(k.hud_component + 16, 1, other_key);
         },
         std::string(wi::MSG_NOT_ONE_TARGET), ""},
        {"no world target row", [](HudReadKit&, json& f) { f["current_world_targets"] = json::array(); }, std::string(wi::MSG_NOT_ONE_TARGET), ""},
        {"a complete objective", [](HudReadKit&, json& f) { f["objective_programs"][0]["typed_effect"]["complete"] = true; },
         std::string(wi::MSG_COMPLETE), ""},
        {"no node served", [](HudReadKit&, json& f) { f.erase("world_object_node"); }, "", std::string(wi::MSG_NODE_REQUIRED)},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudReadKit kit;
        json frame = kit.frame();
        t.arrange(kit, frame);
        auto session = kit.world_session();
        if (!t.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { session->current_world_ui(frame); }), t.pending);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { session->current_world_ui(frame); }), t.refusal);
        }
    }
}

TEST(WorldObjectReadTest, ThePointerGuardsReReadLetsOnlyAnUnchangedHudThrough) {
    HudReadKit kit;
    const json frame = kit.frame();
    json typed = kit.world_session()->current_world_ui(frame);
    const json probe = wi::build_world_proposal(kit.sources().data_root, typed, frame, frame["world_object_node"], kit.clock)["action_proposals"]["inspect-0"];
    const json& binding = probe["action"]["probe_context"];

    // Unchanged: the same candidate, the same scene and the same probe,
    // read afresh and, once the factory keeps the read, recalled; the
    // guard lets the probe through on each.
    const quest_ui_actions::PointerSessionFactory open = wu::world_object_session_factory(kit.clocked_sources());
    const json probe_of_record = quest_ui_actions::prepare_pointer_proposal(TORVEK_BIN_DIR, typed["candidate"], typed, frame);
    const InputContext context = fixtures::quest_ui::guard_context(kit.image.pid);
    json guard_frame = frame;
    guard_frame["pid"] = kit.image.pid;
    guard_frame["window_signature"] = binding["window_signature"];
    const quest_ui_actions::PointerGuard guard =
        quest_ui_actions::make_pointer_guard([&guard_frame] { return LatestFrame::of(guard_frame); }, open, wi::world_object_scene_reader);
    for (int read = 0; read < 4; ++read) {
        SCOPED_TRACE(read);
        auto rereading = open(kit.image.pid);
        const auto [candidate, observation] = wi::world_object_scene_reader(*rereading, binding, frame);
        EXPECT_EQ(candidate, typed["candidate"]);
        EXPECT_EQ(quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, observation), binding["scene_signature"]);
        EXPECT_EQ(quest_ui_actions::prepare_pointer_proposal(TORVEK_BIN_DIR, candidate, observation, frame), probe_of_record);
        EXPECT_EQ(guard(binding, context, "pointer_probe").scene_signature, binding["scene_signature"]);
    }
    auto session = open(kit.image.pid);

    // The targeted entity replaced before the input: the HUD read refuses.
    const auto other_key = world_targets::slot_key_bytes(4, 5, 1);
    kit.set_key(kit.interaction + 16, 1, other_key);
    session = open(kit.image.pid);
    EXPECT_EQ(error_text<MapReadPending>([&] { wi::world_object_scene_reader(*session, binding, frame); }), wu::MSG_KEY_NOT_UPDATED);
    // A key that changes after the HUD's read is caught by the final check.
    kit.set_key(kit.interaction + 16, 1, kit.key_bytes());
    session = open(kit.image.pid);
    EXPECT_NO_THROW(wi::world_object_scene_reader(*session, binding, frame));
    kit.set_key(kit.hud_component + 16, 1, other_key);
    EXPECT_THROW(session->assert_stable(), MapReadPending);
}

TEST(WorldObjectReadTest, TheProviderReadsTheBoundProcessThroughARealSession) {
    HudReadKit kit;
    const quest_ui_actions::PointerSessionFactory open = wu::world_object_session_factory(kit.clocked_sources());
    const std::string started = open(kit.image.pid)->process_started_at();
    const json snapshot = kit.frame(started);
    json frame = {{"captured_at", testing::GoalWorld::NOW}, {"frame_id", "frame-1"}, {"window_signature", "window-1"},
                  {"process_started_at", started}, {"session_id", "session-1"}, {"character_id", testing::GoalWorld::CHARACTER},
                  {"viewport", snapshot["viewport"]}, {"current_context", snapshot["current_context"]}};
    int opened = 0;
    const wi::WorldObjectUIProvider provider(true, kit.sources().data_root, [&](std::uint32_t pid) {
        ++opened;
        return open(pid);
    });
    const json result = provider({{"pid", kit.image.pid}}, testing::GoalWorld::node(0), snapshot, frame, kit.clock);
    EXPECT_EQ(result["missing"], json::array()) << result.dump();
    EXPECT_EQ(result["action_proposals"]["inspect-0"]["action"]["kind"], "pointer_probe");
    EXPECT_EQ(result["world_ui"]["pointer_semantics"]["hud_action_id"], 17);
    EXPECT_EQ(frame["world_object_node"], testing::GoalWorld::node(0));
    EXPECT_EQ(opened, 1);

    // The same pid of another process start.
    json reused = frame;
    reused["process_started_at"] = "2026-01-02T03:04:06+00:00";
    EXPECT_EQ(provider({{"pid", kit.image.pid}}, testing::GoalWorld::node(0), snapshot, reused, kit.clock)["missing"],
              json::array({wi::MSG_LIFETIME}));
}

TEST(WorldObjectReadTest, OneReadRunsOnTheFixtureGameProcessThroughThePlatformLayer) {
    HudReadKit kit;
    const json frame = kit.frame();
    fixtures::FixtureGame game(kit.image, kit.client.root);
    const auto session = wu::world_object_session_factory(kit.live_sources())(game.pid());
    ASSERT_EQ(session->process_id(), game.pid());
    const json typed = dynamic_cast<wi::WorldInteractionRead&>(*session).current_world_ui(frame);
    EXPECT_EQ(typed["candidate"]["rect_client"], json({2500, 1350, 144, 144}));
    EXPECT_EQ(typed["spawned_target_recheck"]["confirmed"], true);
}

TEST(WorldObjectReadTest, TheSessionsOfOneFactoryTakeTheKeptReadOnlyWhileEverythingItRestsOnHolds) {
    const auto other_key = world_targets::slot_key_bytes(4, 5, 1);
    struct Case {
        const char* name;
        std::function<void(HudReadKit&, json& frame)> change;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](HudReadKit&, json&) {}},
        {"time went on", [](HudReadKit& k, json&) { k.clock.advance(std::chrono::milliseconds(40)); }},
        {"the button disabled", [](HudReadKit& k, json&) { k.b.u8(k.button.button + 32, 0); }},
        {"the button not interactable", [](HudReadKit& k, json&) { k.b.u8(k.button.button + 33, 0); }},
        {"the target key changed", [&](HudReadKit& k, json&) { k.set_key(k.interaction + 16, 1, other_key); }},
        {"an interaction running", [](HudReadKit& k, json&) { k.b.i32(k.interaction + 36, 88); }},
        {"another frame", [](HudReadKit&, json& f) { f["frame_id"] = "frame-2"; }},
        {"another window signature", [](HudReadKit&, json& f) { f["window_signature"] = "window-2"; }},
        {"another viewport", [](HudReadKit&, json& f) { f["viewport"] = json({1280, 720}); }},
        {"the id reused by another start", [](HudReadKit& k, json&) { k.image.creation += 10'000'000; }},
        {"another id", [](HudReadKit& k, json&) { k.image.pid += 1; }},
        {"another image file",
         [](HudReadKit& k, json&) {
             namespace fs = std::filesystem;
             const fs::path copy = k.MemoryKit::dir.path() / "client-copy";
             fs::copy(k.client.root, copy, fs::copy_options::recursive);
             k.image.image_path = (copy / fs::relative(k.image.image_path, k.client.root)).string();
         }},
        // What the whole read rests on beyond the HUD: the character, the
        // patch guard, the spawned target in memory, and the frame's
        // objective and world target rows read against the clock.
        {"another character in the frame", [](HudReadKit&, json& f) { f["character_id"] = "99"; }},
        {"the HUD input registry of another wrapper class",
         [](HudReadKit& k, json&) { k.b.slot(fixtures::slots::WRAPPER, k.hud.klass("HudActionUI")); }},
        // A class of the identity's name at the slot listed before the one
        // it was found at: a fresh opening takes that class, so the
        // character object (still of the old one) no longer passes.
        {"the identity class at its first slot",
         [](HudReadKit& k, json&) { k.b.slot(fixtures::slots::DECOY, k.b.klass(k.b.desc(k.character.identity_class))); }},
        {"the character changing channel", [](HudReadKit& k, json&) { k.b.u8(k.world.channel_component + 16, 1); }},
        {"the character on another channel", [](HudReadKit& k, json&) { k.b.i32(k.world.channel_component + 20, 8); }},
        {"the target row on another channel", [](HudReadKit&, json& f) { f["current_world_targets"][0]["target"]["current_channel"]["id"] = 8; }},
        {"no world target row", [](HudReadKit&, json& f) { f["current_world_targets"] = json::array(); }},
        {"the rows gone stale",
         [](HudReadKit&, json& f) {
             for (json& row : f["current_world_targets"]) row["observed_at"] = "2026-12-16T02:59:55Z";
         }},
        {"a complete objective", [](HudReadKit&, json& f) { f["objective_programs"][0]["typed_effect"]["complete"] = true; }},
        {"a counted objective", [](HudReadKit&, json& f) { f["objective_programs"][0]["typed_effect"]["count"] = 1; }},
        {"no node served", [](HudReadKit&, json& f) { f.erase("world_object_node"); }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudReadKit kit;
        json frame = kit.frame();
        const quest_ui_actions::PointerSessionFactory open = wu::world_object_session_factory(kit.clocked_sources());
        const auto read = [&] { return dynamic_cast<wi::WorldInteractionRead&>(*open(kit.image.pid)).current_world_ui(frame); };
        const testing::SettledReads settled = testing::settle_kept_read(kit.fake, read);
        EXPECT_LT(settled.recalling, settled.reading);
        EXPECT_EQ(settled.full, settled.first);
        EXPECT_EQ(settled.kept, settled.first);
        // The pointer guard's view: what the guard reads of the same
        // observation, kept or read afresh alike.
        const auto scene = [&](const quest_ui_actions::PointerSessionFactory& sessions) {
            return dynamic_cast<wi::WorldInteractionRead&>(*sessions(kit.image.pid)).current_world_ui_scene(frame);
        };
        EXPECT_EQ(scene(open), testing::hud_guard_view(settled.first));

        t.change(kit, frame);
        const json after_scene = testing::read_outcome([&] { return scene(open); });
        const json after = testing::read_outcome(read);
        // A factory that never read this process answers the same.
        const json fresh = testing::read_outcome([&] {
            return dynamic_cast<wi::WorldInteractionRead&>(*wu::world_object_session_factory(kit.clocked_sources())(kit.image.pid))
                .current_world_ui(frame);
        });
        EXPECT_EQ(after, fresh) << after.dump();
        EXPECT_EQ(after_scene, testing::hud_guard_view(fresh)) << after_scene.dump();
        EXPECT_EQ(testing::read_outcome([&] { return scene(wu::world_object_session_factory(kit.clocked_sources())); }),
                  testing::hud_guard_view(fresh));
    }
}

TEST(WorldObjectReadTest, TheTalkVariantReadsOnlyATalkTargetWithoutProp) {
    constexpr std::int32_t TALK = 5;
    struct Case {
        const char* name;
        std::function<void(HudReadKit&)> arrange;
        std::string pending;  // MapReadPending text
        std::string refusal;  // MemoryValueError text
    };
    // By default the HUD shows the Talk interaction of an entity without prop.
    const auto talk_target = [](HudReadKit& k, std::int32_t prop, std::int32_t interaction, std::int32_t hud) {
        k.b.i32(k.interaction + 32, prop);
        k.b.i32(k.interaction + 28, interaction);
        k.b.i32(k.hud_component + 32, hud);
    };
    const std::string not_updated(talk_hud::MSG_TALK_NOT_UPDATED);
    const std::vector<Case> cases = {
        {"a Talk target", [](HudReadKit&) {}, "", ""},
        {"a prop target", [&](HudReadKit& k) { talk_target(k, 51001, TALK, TALK); }, not_updated, ""},
        {"another interaction", [&](HudReadKit& k) { talk_target(k, 0, 88, 88); }, not_updated, ""},
        {"the HUD on the previous interaction", [&](HudReadKit& k) { talk_target(k, 0, TALK, 88); }, not_updated, ""},
        {"no symbols made yet", [](HudReadKit& k) { k.b.u64(k.b.static_data(k.hud.klass("InteractionSheetId_")), 0); },
         std::string(talk_hud::MSG_TALK_UNINITIALIZED), ""},
        {"a Talk symbol of 0", [](HudReadKit& k) { k.hud.talk_symbol(0); }, "", std::string(talk_hud::MSG_TALK_INVALID)},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HudReadKit kit;
        kit.hud.talk_symbol(TALK);
        talk_target(kit, 0, TALK, TALK);
        t.arrange(kit);
        auto session = kit.world_session();
        talk_hud::DirectDialogueUIView view(*session);
        const json frame = kit.frame();
        if (!t.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { view.read(kit.character.system, frame); }), t.pending);
        } else if (!t.refusal.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { view.read(kit.character.system, frame); }), t.refusal);
        } else {
            const json typed = view.read(kit.character.system, frame);
            EXPECT_EQ(view.talk_interaction_id(), TALK);
            EXPECT_EQ(typed["pointer_semantics"]["instant_prop_id"], 0);
            EXPECT_EQ(typed["pointer_semantics"]["interaction_id"], TALK);
            EXPECT_EQ(typed["candidate"]["event_kind"], talk_hud::EVENT_KIND);
            ASSERT_EQ(typed["source_refs"].size(), 2u);
            EXPECT_EQ(typed["source_refs"][1].get<std::string>().rfind("data/direct-dialogue-source.json#sha256=", 0), 0u);
            EXPECT_NO_THROW(session->assert_stable());
        }
    }
}

TEST(WorldObjectReadTest, TheTalkViewTakesTheClassesOfItsOwnDirectFile) {
    // Each kit is its own engine root with its own direct dialogue file; a
    // class only that file declares reaches the Talk view through the merge
    // with the world object file, for every view of that root.
    const auto declared = [](const char* ns) { return json{{"name", "TalkOnlyShape"}, {"namespace", ns}, {"fields", json::array()}}; };
    const struct {
        const char* name;
        std::optional<json> row;
    } cases[] = {
        {"the class declared", declared("Kit.Talk")},
        {"declared otherwise", declared("Kit.Talk.Changed")},
        {"not declared", std::nullopt},
        {"declared again", declared("Kit.Talk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HudReadKit kit;
        const std::filesystem::path file = kit.MemoryKit::dir.path() / "data/direct-dialogue-source.json";
        json direct = json::parse(base::read_file(file));
        if (c.row) direct["classes"].push_back(*c.row);
        fixtures::write_text(file, direct.dump());
        auto session = kit.world_session();
        for (int view = 0; view < 2; ++view) {
            if (c.row) {
                EXPECT_EQ(talk_hud::DirectDialogueUIView(*session).shape("TalkOnlyShape"), *c.row);
            } else {
                EXPECT_THROW(talk_hud::DirectDialogueUIView(*session).shape("TalkOnlyShape"), MemoryValueError);
            }
        }
    }
}

}  // namespace
}  // namespace torvek2
