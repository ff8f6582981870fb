// The Talk entry read on the client: the character's own dialogue first,
// then, while none is open, the Talk HUD of the acceptance's sender NPC
// joined to that NPC in the replicated entities; the proposal, the provider
// and the pointer guard's re-read over real sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/direct_dialogue_entry_session.hpp"
#include "torvek2/observers/direct_dialogue_ui_view.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "hud_read_kit.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;

using testing::TalkEntryKit;
constexpr std::int32_t TALK_ID = TalkEntryKit::TALK_ID;
constexpr std::int32_t SENDER = TalkEntryKit::SENDER;

TEST(DirectEntryRead, TheTalkHudOfTheSenderIsReadJoinedToThatNpcAndProposedAsAProbe) {
    TalkEntryKit kit;
    const json frame = kit.entry_frame();
    const json typed = kit.read(frame);
    ASSERT_EQ(typed["stage"], "hud") << typed.dump();
    EXPECT_EQ(typed["entry_request"]["npc_ids"], json::array({SENDER}));
    EXPECT_EQ(typed["npc_target_proof"]["confirmed"], true);
    EXPECT_EQ(typed["npc_target_proof"]["target"]["definition_id"], SENDER);
    EXPECT_EQ(typed["dialogue_snapshot"]["static_name_binding"],
              json({{"verified", false}, {"missing", direct_dialogue_entry::MSG_NAMES_UNUSED}}));
    const json& semantics = typed["pointer_semantics"];
    EXPECT_EQ(semantics["npc_id"], SENDER);
    EXPECT_EQ(semantics["instant_prop_id"], 0);
    EXPECT_EQ(semantics["interaction_id"], TALK_ID);
    EXPECT_EQ(semantics["node_id"], "accept-501");
    EXPECT_EQ(semantics["entry_scope"], json({{"quest_id", 501}, {"instance_id", 11}, {"accept_time", nullptr}, {"step_id", nullptr},
                                              {"objective_index", nullptr}}));
    EXPECT_TRUE(world_objects::same_entity(semantics["entity_key"], semantics["npc_target"]["entity_key"]));
    EXPECT_EQ(semantics["direct_source_revision"].get<std::string>().size(), 64u);
    ASSERT_EQ(typed["source_refs"].size(), 3u);
    EXPECT_EQ(typed["source_refs"][2], "data/direct-dialogue-source.json");
    EXPECT_EQ(typed["candidate"]["rect_client"], json({2500, 1350, 144, 144}));
    EXPECT_EQ(typed["candidate"]["event_kind"], talk_hud::EVENT_KIND);

    const json built = direct_dialogue_entry::build_entry_proposal(kit.sources().data_root, typed, frame, TalkEntryKit::accept_node());
    const json& action = built["action_proposals"]["accept-501"]["action"];
    EXPECT_EQ(action["kind"], "pointer_probe");
    EXPECT_EQ(action["safe_rect"], json({10, 20, 1900, 1040}));
    EXPECT_EQ(action["probe_context"]["source_guard_kind"], direct_dialogue_entry::GUARD_KIND);
}

TEST(DirectEntryRead, AnOpenDialogueOrATargetThatIsNotTheOwnedTalkNpcIsNotProposed) {
    struct Case {
        const char* name;
        std::function<void(TalkEntryKit&, json&)> arrange;
        std::string pending;  // MapReadPending text; empty: stage "dialogue"
    };
    const std::vector<Case> cases = {
        {"a dialogue already open", [](TalkEntryKit& k, json&) { k.b.u8(k.talk.player + 20, 1); }, ""},
        {"the replicated dialogue still playing", [](TalkEntryKit& k, json&) { k.b.u8(k.talk.replicated + 16, 1); }, ""},
        {"a prop target", [](TalkEntryKit& k, json&) { k.b.i32(k.interaction + 32, k.scene.prop); },
         std::string(talk_hud::MSG_TALK_NOT_UPDATED)},
        {"another interaction than Talk",
         [](TalkEntryKit& k, json&) {
             k.b.i32(k.interaction + 28, 88);
             k.b.i32(k.hud_component + 32, 88);
         },
         std::string(talk_hud::MSG_TALK_NOT_UPDATED)},
        {"another NPC", [](TalkEntryKit& k, json&) { k.target_npc(12, 1); }, std::string(talk_hud::MSG_NOT_ONE_NPC)},
        {"two offers of the quest", [](TalkEntryKit&, json& f) { f["offers"].push_back(f["offers"][0]); },
         std::string(direct_dialogue_entry::MSG_UNIQUE_OFFER)},
        {"an offer already accepted", [](TalkEntryKit&, json& f) { f["offers"][0]["accept_time"] = 5; },
         std::string(direct_dialogue_entry::MSG_OFFER_SENDER)},
        {"another character logged in", [](TalkEntryKit& k, json&) { k.b.u64(k.character.identity + 16, 99); },
         std::string(direct_dialogue_entry::MSG_CHARACTER_CHANGED)},
        {"the HUD's key absent", [](TalkEntryKit& k, json&) { k.b.u8(k.interaction + 16, 0); }, std::string(world_ui::MSG_KEY_NOT_UPDATED)},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TalkEntryKit kit;
        json frame = kit.entry_frame();
        t.arrange(kit, frame);
        if (t.pending.empty()) {
            const json typed = kit.read(frame);
            EXPECT_EQ(typed["stage"], "dialogue");
            EXPECT_EQ(typed["observed_at"], typed["dialogue_snapshot"]["observed_at"]);
            EXPECT_FALSE(typed.contains("candidate"));
        } else {
            EXPECT_EQ(fixtures::error_text<MapReadPending>([&] { kit.read(frame); }), t.pending);
        }
    }
}

TEST(DirectEntryRead, TheSessionsOfOneFactoryTakeTheKeptDialogueReadOnlyWhileItsBytesHold) {
    struct Case {
        const char* name;
        std::function<void(TalkEntryKit&)> change;
        const char* stage;  // of the read after the change
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](TalkEntryKit&) {}, "hud"},
        {"a dialogue opened", [](TalkEntryKit& k) { k.b.u8(k.talk.player + 20, 1); }, "dialogue"},
        {"the replicated dialogue playing", [](TalkEntryKit& k) { k.b.u8(k.talk.replicated + 16, 1); }, "dialogue"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TalkEntryKit kit;
        const json frame = kit.entry_frame();
        const quest_ui_actions::PointerSessionFactory open = kit.sessions();
        const auto read = [&] {
            return dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*open(kit.image.pid)).current_direct_entry(frame);
        };
        const auto calls_of = [&](json& out) {
            const std::size_t before = kit.fake.read_calls();
            out = read();
            return kit.fake.read_calls() - before;
        };
        const json first = read();
        ASSERT_EQ(first["stage"], "hud") << first.dump();
        // The first read also learned class metadata; from the second on a
        // read of the unchanged process rests on the same ranges, and the
        // read after that takes the kept dialogue read in one batch.
        json walked, recalled;
        read();
        const std::size_t walking = calls_of(walked);
        const std::size_t recalling = calls_of(recalled);
        EXPECT_LT(recalling, walking);
        EXPECT_EQ(recalled, first);
        EXPECT_EQ(walked, first);
        t.change(kit);
        const json after = read();
        EXPECT_EQ(after["stage"], t.stage);
        if (std::string(t.stage) == "hud") {
            EXPECT_EQ(after, first);
        } else {
            EXPECT_FALSE(after.contains("candidate"));
        }
    }
}

TEST(DirectEntryRead, ASettledFactoryAnswersWhateverChangedAsAFreshFactoryDoes) {
    struct Case {
        const char* name;
        std::function<void(TalkEntryKit&, json& frame, json& node)> change;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](TalkEntryKit&, json&, json&) {}},
        {"time went on", [](TalkEntryKit& k, json&, json&) { k.clock.advance(std::chrono::milliseconds(40)); }},
        {"a dialogue opened", [](TalkEntryKit& k, json&, json&) { k.b.u8(k.talk.player + 20, 1); }},
        {"the sender moved", [](TalkEntryKit& k, json&, json&) { k.move_sender(41.0f); }},
        {"another NPC targeted", [](TalkEntryKit& k, json&, json&) { k.target_npc(12, 1); }},
        {"the HUD's key absent", [](TalkEntryKit& k, json&, json&) { k.b.u8(k.interaction + 16, 0); }},
        {"the button disabled", [](TalkEntryKit& k, json&, json&) { k.b.u8(k.button.button + 32, 0); }},
        {"another character logged in", [](TalkEntryKit& k, json&, json&) { k.b.u64(k.character.identity + 16, 99); }},
        // A class of the identity's name at the slot listed before the one it
        // was found at: a fresh opening takes it, and the character no longer passes.
        {"the identity class at its first slot",
         [](TalkEntryKit& k, json&, json&) { k.b.slot(fixtures::slots::DECOY, k.b.klass(k.b.desc(k.character.identity_class))); }},
        {"another character in the frame", [](TalkEntryKit&, json& f, json&) { f["character_id"] = "99"; }},
        {"another frame", [](TalkEntryKit&, json& f, json&) { f["frame_id"] = "frame-2"; }},
        {"two offers of the quest", [](TalkEntryKit&, json& f, json&) { f["offers"].push_back(f["offers"][0]); }},
        {"an offer already accepted", [](TalkEntryKit&, json& f, json&) { f["offers"][0]["accept_time"] = 5; }},
        {"the offer from another sender", [](TalkEntryKit&, json& f, json&) { f["offers"][0]["giver_definition"]["npc_id"] = 102; }},
        // The request names the offer and carries it whole: any change of it
        // is another request.
        {"the offer of another waiting instance", [](TalkEntryKit&, json& f, json&) { f["offers"][0]["instance_id"] = 12; }},
        {"the offer's instance written as text", [](TalkEntryKit&, json& f, json&) { f["offers"][0]["instance_id"] = "11"; }},
        {"the offer with one more member", [](TalkEntryKit&, json& f, json&) { f["offers"][0]["note"] = "restated"; }},
        {"the node of another quest", [](TalkEntryKit&, json&, json& n) { n["quest_id"] = 502; }},
        {"the node under another id", [](TalkEntryKit&, json&, json& n) { n["id"] = "accept-501-b"; }},
        {"the node of another operation", [](TalkEntryKit&, json&, json& n) { n["op"] = "dialogue.talk"; }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TalkEntryKit kit;
        json frame = kit.entry_frame();
        json node = TalkEntryKit::accept_node();
        const quest_ui_actions::PointerSessionFactory open = kit.sessions();
        const auto read = [&](const quest_ui_actions::PointerSessionFactory& sessions) {
            return dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*sessions(kit.image.pid)).current_direct_entry(frame, node);
        };
        const testing::SettledReads settled = testing::settle_kept_read(kit.fake, [&] { return read(open); });
        ASSERT_EQ(settled.first["stage"], "hud") << settled.first.dump();
        EXPECT_LT(settled.recalling, settled.reading);
        EXPECT_EQ(settled.full, settled.first);
        EXPECT_EQ(settled.kept, settled.first);
        // The node beside the frame reads as the frame's own node.
        json carried = frame;
        carried["direct_dialogue_entry_node"] = node;
        EXPECT_EQ(dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*open(kit.image.pid)).current_direct_entry(carried), settled.first);

        // The pointer guard's view: the same observation without what the
        // guard never reads, kept or read afresh alike.
        const auto scene = [&](const quest_ui_actions::PointerSessionFactory& sessions) {
            return dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*sessions(kit.image.pid)).current_direct_entry_scene(frame, node);
        };
        const auto guard_view = testing::hud_guard_view;
        EXPECT_EQ(scene(open), guard_view(settled.first));

        t.change(kit, frame, node);
        const json after_scene = testing::read_outcome([&] { return scene(open); });
        const json after = testing::read_outcome([&] { return read(open); });
        const json fresh = testing::read_outcome([&] { return read(kit.sessions()); });
        EXPECT_EQ(after, fresh) << after.dump();
        EXPECT_EQ(after_scene, guard_view(fresh)) << after_scene.dump();
        EXPECT_EQ(testing::read_outcome([&] { return scene(kit.sessions()); }), guard_view(fresh));
    }
}

TEST(DirectEntryRead, TheProviderAndThePointerGuardReadTheEntryThroughRealSessions) {
    TalkEntryKit kit;
    const std::string started = kit.sessions()(kit.image.pid)->process_started_at();
    json frame = kit.entry_frame(started);
    frame.erase("direct_dialogue_entry_node");
    int opened = 0;
    const direct_dialogue_entry::DirectDialogueEntryProvider provider(true, [&](std::uint32_t pid) {
        ++opened;
        return kit.sessions()(pid);
    });
    const json window = {{"pid", kit.image.pid}};
    const json result = provider(window, TalkEntryKit::accept_node(), json::object(), frame);
    EXPECT_EQ(result["missing"], json::array()) << result.dump();
    EXPECT_EQ(opened, 1);
    const json& probe = result["action_proposals"]["accept-501"];
    ASSERT_EQ(probe["action"]["kind"], "pointer_probe");
    const json& binding = probe["action"]["probe_context"];

    // The guard's family: an unchanged HUD lets the input through; what
    // changed since refuses it.
    const quest_ui_actions::PointerGuard guard = quest_ui_actions::make_pointer_guard(
        [&frame] { return LatestFrame::of(frame); }, kit.sessions(), direct_dialogue_entry::direct_dialogue_entry_scene);
    const InputContext context = fixtures::quest_ui::guard_context(kit.image.pid);
    const SceneObservation passed = guard(binding, context, "pointer_probe");
    EXPECT_TRUE(passed.confirmed);
    EXPECT_EQ(passed.scene_signature, binding["scene_signature"]);

    struct Case {
        const char* name;
        std::function<void(TalkEntryKit&, json& binding, json& frame)> change;
        std::string refusal;  // the guard's text
    };
    const std::vector<Case> cases = {
        {"the NPC moved", [](TalkEntryKit& k, json&, json&) { k.move_sender(41.0f); }, std::string(quest_ui_actions::MSG_SCENE_CHANGED)},
        {"the target key changed", [](TalkEntryKit& k, json&, json&) { k.b.u8(k.interaction + 16, 0); },
         std::string(world_ui::MSG_KEY_NOT_UPDATED)},
        {"a dialogue opened before the click", [](TalkEntryKit& k, json&, json&) { k.b.u8(k.talk.player + 20, 1); },
         std::string(direct_dialogue_entry::MSG_DIALOGUE_OPENED)},
        {"a new input epoch", [](TalkEntryKit&, json&, json& f) { f["input_owner"]["epoch"] = "epoch-2"; },
         std::string(quest_ui_actions::MSG_GUARD_OWNER_DIFFERS)},
        {"another guard kind", [](TalkEntryKit&, json& b, json&) { b["source_guard_kind"] = "world-object-interaction"; },
         std::string(direct_dialogue_entry::MSG_WRONG_GUARD)},
        {"another node", [](TalkEntryKit&, json& b, json&) { b["node_id"] = "accept-502"; }, std::string(direct_dialogue_entry::MSG_NODE_CHANGED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TalkEntryKit k;
        json f = k.entry_frame(started);
        json b = binding;
        c.change(k, b, f);
        const quest_ui_actions::PointerGuard g =
            quest_ui_actions::make_pointer_guard([&f] { return LatestFrame::of(f); }, k.sessions(), direct_dialogue_entry::direct_dialogue_entry_scene);
        EXPECT_NE(fixtures::error_text<std::exception>([&] { g(b, context, "pointer_probe"); }).find(c.refusal), std::string::npos);
    }
}

TEST(DirectEntryRead, OneEntryReadRunsOnTheFixtureGameProcessThroughThePlatformLayer) {
    TalkEntryKit kit;
    const json frame = kit.entry_frame();
    fixtures::FixtureGame game(kit.image, kit.client.root);
    const auto session = direct_dialogue_entry::direct_entry_session_factory(kit.live_sources())(game.pid());
    ASSERT_EQ(session->process_id(), game.pid());
    const json typed = dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*session).current_direct_entry(frame);
    EXPECT_EQ(typed["stage"], "hud");
    EXPECT_EQ(typed["npc_target_proof"]["target"]["definition_id"], SENDER);
}

}  // namespace
}  // namespace torvek2
