// The quest engine's typed UI session over its map memory session: the typed
// reads of the application run on the engine's own sources (the UI map's
// allow-list and runtime shapes), and the session's one guard list covers
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <limits>
#include <cstring>
#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fixtures/current_ui.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/scroll_receiver.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "quest_ui_kit.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using ui_layout_observer::CurrentUILayoutSession;

using fixtures::quest_ui::DialogueKit;
using fixtures::quest_ui::DialoguePointerKit;
using fixtures::quest_ui::DialogueScreenKit;
using fixtures::quest_ui::KeywordMapKit;
using fixtures::quest_ui::RewardScreenKit;
using testing::UiMapKit;

TEST(CurrentUILayoutSession, TypedReadsRunOnTheMapSessionWithTheUiMapsSources) {
    UiMapKit k;
    k.write_ui_map(k.ui_map());
    auto session = k.layout_session();
    EXPECT_EQ(session->declarations(), k.ui_map()["memory_declarations"]);
    EXPECT_EQ(session->boolean_payloads(), json({{"I32_TRUE", 1}, {"I32_FALSE", 0}}));

    // Declared fields through the allow-list, a watched reference, and the
    // same offsets through the runtime shape.
    const auto declared = session->declared_fields(k.map.controller, "MapLocationUIController");
    ASSERT_TRUE(declared.contains("detailControlData"));
    const std::uint64_t detail = session->declared_ref(k.map.controller, declared, "detailControlData");
    EXPECT_NE(detail, 0u);
    EXPECT_EQ(session->source_fields(k.map.controller, "MapLocationUIController").at("detailControlData"),
              declared.at("detailControlData").offset);
    EXPECT_NO_THROW(session->assert_stable());

    // The panel handle's nullable window id, read with the map plan's declaration.
    EXPECT_NO_THROW(session->window_id(k.map.handle));

    // A watched byte that changes before the final check makes the read pending.
    k.b.u64(k.map.controller + static_cast<std::uint64_t>(declared.at("detailControlData").offset), detail + 8);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
}

TEST(CurrentUILayoutSession, ShapesAndDeclarationsOfAnotherClientOrNameAreRefused) {
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::function<void(CurrentUILayoutSession&, UiMapKit&)> read;
        std::string message;
    } cases[] = {
        {"shapes of another metadata", [](json& m) { m["runtime_type_shapes"]["metadata_sha256"] = std::string(64, 'a'); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); }, "Typed UI reader source versions differ"},
        {"shapes of another GameAssembly", [](json& m) { m["runtime_type_shapes"].erase("game_assembly_sha256"); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); }, "Typed UI reader source versions differ"},
        {"no such shape", [](json&) {}, [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("XForest"); },
         "UI source type ambiguous or absent: XForest"},
        {"a shape of another namespace", [](json&) {},
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController", std::string("MM.Other")); },
         "UI source type ambiguous or absent: MapLocationUIController"},
        {"two shapes of one name",
         [](json& m) { m["runtime_type_shapes"]["classes"].push_back(m["runtime_type_shapes"]["classes"][0]); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); },
         "UI source type ambiguous or absent: MapLocationUIController"},
        {"declarations of another metadata", [](json& m) { m["memory_declarations"]["metadata_sha256"] = std::string(64, 'b'); },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI and map reader metadata revisions differ"},
        {"an undeclared class", [](json& m) { m["memory_declarations"]["types"] = json::array(); },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI declaration ambiguous or absent: MapLocationUIController"},
        {"a declaration of another class",
         [](json& m) { m["memory_declarations"]["types"][0]["namespace"] = "MM.Other"; },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI class identity changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiMapKit k;
        json doc = k.ui_map();
        c.change(doc);
        k.write_ui_map(doc);
        auto session = k.layout_session();
        EXPECT_EQ(error_text<MemoryValueError>([&] { c.read(*session, k); }), c.message);
    }
}

TEST(CurrentUILayoutSession, AnUnreadableUiMapOpensNoSession) {
    UiMapKit k;
    EXPECT_ANY_THROW(k.layout_session());
    k.write_ui_map(k.ui_map());
    EXPECT_NO_THROW(k.layout_session());
}

namespace qa = quest_ui_actions;

TEST(CurrentUILayoutSession, KeywordNameMapsAreDenseBoundedPairs) {
    KeywordMapKit k;
    const std::uint64_t good = k.map({{0, 7}, {2, 9}});
    const std::uint64_t big = k.map(std::vector<std::pair<std::int32_t, std::int32_t>>(129, {0, 1}));
    const std::uint64_t truncated = k.map({{0, 7}, {1, 8}});
    k.b.i32(truncated + 24, 3);
    const std::uint64_t other = k.b.hash_set(k.int32, {});
    k.write_sources(k.shapes);
    auto session = k.layout_session();
    EXPECT_EQ(session->keyword_name_entries(good), (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 7}, {2, 9}}));
    EXPECT_NO_THROW(session->assert_stable());
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->keyword_name_entries(big); }), "Current keyword map exceeds bound");
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->keyword_name_entries(truncated); }), "Current keyword map array is truncated");
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->keyword_name_entries(other); }), "Current keyword name map is not MMDerivedDictionary");
    // A version bump after the read: the whole read is pending.
    k.b.i32(good + 40, 2);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
}

TEST(CurrentUILayoutSession, TheDialogueContextIsTheComponentsSpeakerPromptAndKeywordRows) {
    DialogueKit k;
    const json expected = {
        {"source", "current DialogueInteractionUIInstance-owned component"},
        {"speaker_npc_id", -1},
        {"prompt_type", {{"value", 3}, {"name", "AcceptQuest"}}},
        {"is_keyword_displaying", true},
        {"keywords_applied_this_frame", false},
        {"keyword_rows",
         {{{"selection_index", 0}, {"type", {{"value", 1}, {"name", "Keyword"}}}, {"text", "수락"}, {"enabled", true},
           {"disabled_reason", nullptr}, {"keyword_id", "kw_accept"}},
          {{"selection_index", 1}, {"type", {{"value", 2}, {"name", "Close"}}}, {"text", "대화"}, {"enabled", true},
           {"disabled_reason", nullptr}, {"keyword_id", nullptr}},
          {{"selection_index", 2}, {"type", {{"value", 1}, {"name", "Keyword"}}}, {"text", "결과 보고"}, {"enabled", false},
           {"disabled_reason", "조건 미충족"}, {"keyword_id", "kw_report"}}}},
        {"quest_binding", nullptr},
        {"quest_binding_gap",
         "DialoguePromptSelectionKeyword has no QuestInstanceId/QuestStaticDataId; current DialogueId-to-owned-quest relation is unresolved"},
    };
    EXPECT_EQ(k.read(), expected);

    // Without a keyword name map the rows carry no keyword ids.
    k.b.u64(k.component + 48, 0);
    json plain = expected;
    for (json& row : plain["keyword_rows"]) row.erase("keyword_id");
    EXPECT_EQ(k.read(), plain);
}

TEST(CurrentUILayoutSession, ADialogueContextThatCannotBeProvenIsNotRead) {
    const struct {
        const char* name;
        std::function<void(DialogueKit&)> change;
        std::string message;
    } cases[] = {
        {"a keyword index equal to the row count", [](DialogueKit& k) { k.b.u64(k.component + 48, k.map({{0, 1}, {3, 2}})); },
         "Current dialogue keyword index map is stale or ambiguous"},
        {"a keyword index mapped twice", [](DialogueKit& k) { k.b.u64(k.component + 48, k.map({{1, 1}, {1, 2}})); },
         "Current dialogue keyword index map is stale or ambiguous"},
        {"a negative keyword index", [](DialogueKit& k) { k.b.u64(k.component + 48, k.map({{-1, 1}})); },
         "Current dialogue keyword index map is stale or ambiguous"},
        {"the helper showing another model", [](DialogueKit& k) { k.b.u64(k.helper + 16, k.b.object(k.b.object_class())); },
         "Dialogue component/helper current model differs"},
        {"no model yet", [](DialogueKit& k) { k.b.u64(k.component + 16, 0), k.b.u64(k.helper + 16, 0); },
         "Dialogue component/helper current model differs"},
        {"a prompt type no constant has", [](DialogueKit& k) { k.b.i32(k.component + 28, 7); }, "Unknown current dialogue enum: DialoguePromptType"},
        {"two constants of one value", [](DialogueKit& k) { k.constants("DialoguePromptSelectionType")["Other"] = 1; },
         "Unknown current dialogue enum: DialoguePromptSelectionType"},
        {"an enum shape of another definition",
         [](DialogueKit& k) {
             k.shape_of("DialoguePromptType")["type_index"] = 4;
             k.shape_of("DialogueInteractionUIComponent")["fields"][2]["type"]["definition_index"] = 4;
         },
         "Current dialogue enum definition changed"},
        {"an owner field naming another enum",
         [](DialogueKit& k) { k.shape_of("DialogueInteractionUIComponent")["fields"][2]["type"]["definition_index"] = 4; },
         "Unexpected source dialogue enum shape"},
        {"a 64-bit enum", [](DialogueKit& k) { k.shape_of("DialoguePromptType")["type_definition_size_raw"] = {0, 8}; },
         "Unexpected source dialogue enum shape"},
        {"a keyword declaration without its text",
         [](DialogueKit& k) {
             for (json& t : k.doc["memory_declarations"]["types"]) {
                 if (t["name"] == "DialoguePromptSelectionKeyword") t["fields"].erase(1);
             }
         },
         "UI declared field layout changed: DialoguePromptSelectionKeyword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogueKit k;
        c.change(k);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.read(); }), c.message);
    }
}

TEST(CurrentUILayoutSession, AKeywordRowChangingBeforeTheFinalCheckMakesTheDialogueReadPending) {
    DialogueKit k;
    k.write_ui_map(k.doc);
    auto session = k.layout_session();
    const json context = session->dialogue_context(k.component, k.helper, session->declared_fields(k.helper, "DialogueKeywordUI"));
    EXPECT_EQ(context["keyword_rows"][2]["enabled"], false);
    k.b.u8(k.keywords[2] + 32, 1);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
}

TEST(CurrentUILayoutSession, TheDialogueLayoutIsTheWindowsLaidOutTargetRectanglesWithItsModelAndContext) {
    DialogueScreenKit k;
    const json snapshot = k.layout();
    EXPECT_EQ(snapshot["target_id"], "dialogue.accept");
    EXPECT_EQ(snapshot["ui_type"], "DialogueInteractionUIInstance");
    EXPECT_EQ(snapshot["window_id"], 41);
    EXPECT_EQ(snapshot["scale"], 1.5);
    EXPECT_EQ(snapshot["screen_ui"], json({1920.0, 1080.0}));
    EXPECT_EQ(snapshot["candidates"],
              json({{{"tag", DialogueScreenKit::ACCEPT_TAG}, {"name", nullptr}, {"rect_ui", {812.0, 640.0, 220.0, 64.0}}, {"index", 1}}}));
    EXPECT_EQ(snapshot["source_hash"], std::string(64, 'e'));
    EXPECT_EQ(snapshot["source"], "current typed MMML LayoutVM outputs; no VM execution");
    EXPECT_EQ(snapshot["layout_stable"], true);
    EXPECT_EQ(snapshot["source_range_verified"], true);
    EXPECT_EQ(snapshot["memory_writes"], 0);
    EXPECT_EQ(snapshot["game_inputs"], 0);
    EXPECT_EQ(snapshot["missing"],
              json({"current exact quest/node ownership", "current raycast occlusion/active modal ownership",
                    std::string(ui_layout_observer::QUEST_BINDING_GAP),
                    "current dialogue owner NPC differs conceptually from current speaker; giver ownership requires exact dialogue context"}));
    const json& model = snapshot["details"]["model"];
    EXPECT_EQ(model["root_element_id"], 1);
    EXPECT_EQ(model["source"], "current typed UI viewModel XElem/XForest attributes");
    EXPECT_EQ(model["rows"], json({{{"element_id", 2},
                                    {"values",
                                     {{"keywordId", "kw_accept"},
                                      {"displayName", "수락"},
                                      {"isEnable", true},
                                      {"onClickEvent", {{"event_present", true}, {"event_id", 7}}}}}}}));
    EXPECT_EQ(snapshot["details"]["dialogue_context"]["keyword_rows"].size(), 3u);
    EXPECT_EQ(snapshot["details"]["dialogue_context"]["speaker_npc_id"], -1);
}

TEST(CurrentUILayoutSession, EveryKeywordButtonOfTheDialogueIsACandidateWithItsRowAndModel) {
    DialogueScreenKit k;
    k.keyword_buttons(8);
    const json snapshot = k.layout();
    ASSERT_EQ(snapshot["candidates"].size(), 8u);
    const json& rows = snapshot["details"]["dialogue_context"]["keyword_rows"];
    ASSERT_EQ(rows.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const json& candidate = snapshot["candidates"][static_cast<std::size_t>(i)];
        EXPECT_EQ(candidate["index"], i + 1);
        EXPECT_EQ(candidate["tag"], DialogueScreenKit::ACCEPT_TAG);
        const auto r = DialogueScreenKit::button_rect(i);
        EXPECT_EQ(candidate["rect_ui"], json({r[0], r[1], r[2], r[3]}));
        EXPECT_EQ(rows[static_cast<std::size_t>(i)]["keyword_id"], "kw_" + std::to_string(i));
        EXPECT_EQ(rows[static_cast<std::size_t>(i)]["text"], "키워드 " + std::to_string(i + 1));
    }
    int keyword_rows = 0;
    for (const json& row : snapshot["details"]["model"]["rows"]) {
        if (row["values"].contains("keywordId")) {
            EXPECT_EQ(row["values"]["onClickEvent"]["event_id"], 100 + row["element_id"].get<int>() - 2);
            ++keyword_rows;
        }
    }
    EXPECT_EQ(keyword_rows, 8);
}

TEST(QuestUIActionSession, TheDialogueLayoutWithTheGamesPointerStateIsOneStableRead) {
    DialoguePointerKit k;
    k.keyword_buttons(8);
    k.publish();
    auto session = k.quest_session();
    const json frame = k.frame();
    const json snapshot = session->current_layout("dialogue.accept");
    ASSERT_EQ(snapshot["candidates"].size(), 8u);
    for (const json& candidate : snapshot["candidates"]) {
        // The UI system is there: the occlusion read completes, deciding nothing.
        EXPECT_EQ(candidate["occlusion_observation"]["reason"], qa::OCCLUSION_COMPLETE);
        EXPECT_TRUE(candidate["occlusion_observation"]["occluded"].is_null());
    }
    const json attached = session->attach_current_geometry(snapshot, frame);
    EXPECT_EQ(attached["pointer_state"]["final_targets"], json({k.native_target}));
    EXPECT_EQ(attached["pointer_state"]["caches"][0]["position"], json({5.0, 5.0}));
    EXPECT_EQ(attached["candidates"].size(), 8u);

    // The pointer read joins the layout's watch list: a button's laid-out
    // width changing between the two makes the whole read pending.
    auto changed = k.quest_session();
    const json layout = changed->current_layout("dialogue.accept");
    const std::uint64_t values = k.image.read_u64(k.QuestMapKit::map.vm + 24);
    k.b.f32(k.b.element(values, 8 * 3) + 8, 221.0f);
    EXPECT_EQ(error_text<MapReadPending>([&] { changed->attach_current_geometry(layout, frame); }), qa::MSG_QUEST_UI_CHANGED);
}

// The geometry read takes the window and its buttons by the addresses the
// layout record holds; one missing or of another kind is refused by its
// member's name before any control is read.
TEST(QuestUIActionSession, AGeometryAddressOfAnotherKindIsRefusedByName) {
    DialoguePointerKit k;
    k.publish();
    auto session = k.quest_session();
    const json frame = k.frame();
    const json button = {{"button_pointer", 0x5000}};
    const json reward_rows = {{"button_controls", {{{"shown", true}, {"confirmButton", {{"control_pointer", "0x5000"}}}}}}};
    const struct {
        const char* name;
        json snapshot;
        const char* member;
    } cases[] = {
        {"a window without its address", {{"candidates", {button}}}, "ui_pointer"},
        {"a window address as text", {{"ui_pointer", "0x10"}, {"candidates", {button}}}, "ui_pointer"},
        {"a reward confirm button address as text", {{"ui_type", "QuestClearUIInstance"}, {"ui_pointer", 0x10}, {"details", reward_rows}},
         "control_pointer"},
        {"a reward window without its address", {{"ui_type", "QuestClearUIInstance"}, {"details", {{"button_controls", {{{"shown", true},
                                                   {"confirmButton", {{"control_pointer", 0x5000}}}}}}}}},
         "ui_pointer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { session->attach_current_geometry(c.snapshot, frame); }),
                  std::string(qa::MSG_REFERENCE_MEMBER) + c.member);
    }
}

TEST(QuestUIActionSession, AViewOfAnotherSessionReadsIntoItsWatchListAndOpensNothing) {
    DialoguePointerKit k;
    k.publish();

    // A typed session is its own view.
    auto typed = k.quest_session();
    const auto same = qa::quest_ui_session(*typed);
    EXPECT_EQ(same.session, typed.get());
    EXPECT_FALSE(same.view);

    // The map session: the view's watched reads land in its list, and either
    // final check sees a change of what the other read.
    auto map = k.session();
    const std::size_t opened = k.fake.opens();
    {
        const auto view = qa::quest_ui_session(*map);
        ASSERT_TRUE(view.view);
        const auto fields = view->declared_fields(k.helper, "DialogueKeywordUI");
        EXPECT_EQ(view->declared_ref(k.helper, fields, "viewModel"), k.view_model);
        EXPECT_FALSE(map->guards().empty());
        EXPECT_EQ(map->guards().size(), view->guards().size());
        EXPECT_TRUE(map->guards_unchanged());
        k.b.u64(k.helper + 16, k.model);
        EXPECT_FALSE(map->guards_unchanged());
        EXPECT_EQ(error_text<MapReadPending>([&] { view->assert_stable(); }), qa::MSG_QUEST_UI_CHANGED);
        k.b.u64(k.helper + 16, k.view_model);
    }
    EXPECT_EQ(k.fake.opens(), opened);
    // Its end leaves the session's reader open and its list whole.
    EXPECT_TRUE(map->guards_unchanged());
    EXPECT_NO_THROW(map->reader().read(k.helper, 8));

    // A layout session lends its UI map and native reader too.
    auto layout = k.layout_session();
    const std::size_t layout_opened = k.fake.opens();
    const auto view = qa::quest_ui_session(*layout);
    EXPECT_EQ(view->ui_map(), layout->ui_map());
    EXPECT_EQ(&view->native_ui(), &layout->native_ui());
    EXPECT_EQ(k.fake.opens(), layout_opened);
}

TEST(QuestUIActionSession, EveryKeywordButtonIsBoundToItsCallbackAndReadForItsNativeGeometry) {
    DialoguePointerKit k;
    k.keyword_buttons(8);
    k.publish();
    auto session = k.quest_session();
    const json snapshot = session->current_layout("dialogue.accept");
    for (const json& text : snapshot["missing"]) EXPECT_FALSE(text.get<std::string>().starts_with(qa::MSG_CALLBACK_BINDING)) << text;
    ASSERT_EQ(snapshot["candidates"].size(), 8u);
    const json attached = session->attach_current_geometry(snapshot, k.frame());
    ASSERT_EQ(attached["candidates"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const json& c = attached["candidates"][i];
        EXPECT_EQ(c["element_id"], DialoguePointerKit::element_id(i + 1));
        EXPECT_EQ(c["model_event_id"], 100 + static_cast<int>(i));
        EXPECT_EQ(c["button_pointer"], k.buttons[i].control);
        EXPECT_EQ(c["graphic_pointer"], k.buttons[i].graphic);
        const auto r = DialogueScreenKit::button_rect(static_cast<int>(i));
        const float s = DialoguePointerKit::SCALE;
        EXPECT_EQ(c["rect_client"], json({r[0] * s, r[1] * s, r[2] * s, r[3] * s}));
        EXPECT_EQ(c["rect_ui"], json({r[0], r[1], r[2], r[3]}));
        EXPECT_EQ(c["rect_source"], "current-native-output");
        EXPECT_EQ(c["native_geometry_proof"]["confirmed"], true);
        EXPECT_EQ(c["native_geometry_proof"]["frame_id"], "f-4");
        EXPECT_EQ(c["window_id"], 41);
        EXPECT_EQ(c["window_kind"], "mmml-window");
        EXPECT_TRUE(c["target_native_game_object"].is_number_unsigned());
        EXPECT_EQ(c["pointer_state"], attached["pointer_state"]);
    }
    EXPECT_NO_THROW(session->assert_stable());
}

TEST(QuestUIActionSession, AButtonWhoseNativeControlCannotBeClickedMakesTheGeometryReadPending) {
    const auto native = [](DialoguePointerKit& k, std::uint64_t managed) { return k.image.read_u64(managed + 16); };
    const struct {
        const char* name;
        std::function<void(DialoguePointerKit&)> change;
        std::string message;
    } cases[] = {
        {"a graphic that is not a raycast target", [](DialoguePointerKit& k) { k.b.u8(k.buttons[0].graphic + 24, 0); },
         "Current graphic is not raycastable"},
        {"an inactive owner game object",
         [&](DialoguePointerKit& k) {
             const std::uint64_t root = k.image.read_u64(k.buttons[0].control + 16);
             k.b.u8(k.image.read_u64(native(k, k.image.read_u64(root + 16)) + 48) + 87, 0);
         },
         "Current button owner hierarchy inactive"},
        {"a culled graphic", [&](DialoguePointerKit& k) { k.b.u8(native(k, k.image.read_u64(k.buttons[0].graphic + 48)) + 196, 1); },
         "Current target graphic is culled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialoguePointerKit k;
        c.change(k);
        k.publish();
        auto session = k.quest_session();
        const json snapshot = session->current_layout("dialogue.accept");
        ASSERT_EQ(snapshot["candidates"].size(), 1u);
        EXPECT_EQ(snapshot["candidates"][0]["button_pointer"], k.buttons[0].control);
        EXPECT_EQ(error_text<MapReadPending>([&] { session->attach_current_geometry(snapshot, k.frame()); }), c.message);
    }

    // A laid-out button without its element object keeps its rectangle and
    // the pointer state, but gets no native geometry.
    DialoguePointerKit k;
    k.wire(3, {});
    k.publish();
    auto session = k.quest_session();
    const json attached = session->attach_current_geometry(session->current_layout("dialogue.accept"), k.frame());
    ASSERT_EQ(attached["candidates"].size(), 1u);
    const json& candidate = attached["candidates"][0];
    EXPECT_FALSE(candidate.contains("button_pointer"));
    EXPECT_FALSE(candidate.contains("rect_client"));
    EXPECT_FALSE(candidate.contains("pointer_state"));
    EXPECT_EQ(candidate["rect_ui"], json({812.0, 640.0, 220.0, 64.0}));
    EXPECT_EQ(attached["pointer_state"]["final_targets"], json({k.native_target}));
}

TEST(QuestUIActionSession, TheRewardReadIsTheOneQuestClearScreensClearedQuestsAndButtonRows) {
    RewardScreenKit k;
    // No active quest clear screen (only the dialogue is open).
    const json absent = k.reward();
    EXPECT_EQ(absent["details"], json({{"reward_present", false}}));
    EXPECT_EQ(absent["source"], quest_ui_actions::REWARD_ABSENT_SOURCE);
    EXPECT_EQ(absent["layout_stable"], true);
    EXPECT_EQ(absent["missing"], json::array());
    EXPECT_EQ(absent["source_hash"], std::string(64, 'd'));
    EXPECT_EQ(absent["game_inputs"], 0);
    // A closing screen is not counted.
    k.add_handle(k.screen, 3);
    EXPECT_EQ(k.reward()["details"]["reward_present"], false);

    k.add_handle(k.screen, 2);
    const json present = k.quest_session()->current_layout("reward.confirm");
    EXPECT_EQ(present["ui_pointer"], k.screen);
    EXPECT_EQ(present["source"], quest_ui_actions::REWARD_SOURCE);
    EXPECT_EQ(present["layout_stable"], false);
    EXPECT_EQ(present["missing"], json({quest_ui_actions::MSG_REWARD_PARENT_GEOMETRY, quest_ui_actions::MSG_TARGET_RAYCAST}));
    const json& details = present["details"];
    EXPECT_EQ(details["reward_present"], true);
    EXPECT_EQ(details["is_active"], true);
    EXPECT_EQ(details["is_modal_opened"], false);
    EXPECT_EQ(details["is_show_state"], true);
    EXPECT_EQ(details["parts_dirty"], false);
    EXPECT_EQ(details["cleared_quests"],
              json({{{"instance_id", -7}, {"quest_id", 7658096}, {"title", "밀가루 배달"}, {"has_selective_reward", false}},
                    {{"instance_id", 5000000000}, {"quest_id", 7658100}, {"title", "달걀 모으기"}, {"has_selective_reward", true}}}));
    // Only the two common button controls give rows, in list order.
    ASSERT_EQ(details["button_controls"].size(), 2u);
    EXPECT_EQ(details["button_controls"][0]["shown"], true);
    EXPECT_EQ(details["button_controls"][1]["shown"], false);
    const json& confirm = details["button_controls"][0]["confirmButton"];
    EXPECT_EQ(confirm["control_pointer"], k.buttons[0]);
    EXPECT_EQ(confirm["enabled"], true);
    EXPECT_EQ(confirm["interactable"], true);
    EXPECT_EQ(confirm["root_object"], k.image.read_u64(k.buttons[0] + 16));
    EXPECT_EQ(confirm["callback_pointer"], k.image.read_u64(k.buttons[0] + fixtures::BUTTON_CALLBACK_AT));
    EXPECT_EQ(details["button_controls"][0]["otherButton"]["interactable"], false);
}

TEST(QuestUIActionSession, OnlyTheOneShownButtonRowsConfirmButtonIsReadForGeometry) {
    const json frame = {{"frame_id", "f-3"}, {"captured_at", "2026-12-16T09:00:00+00:00"}};
    std::vector<std::string> texts;
    for (const bool both_shown : {false, true}) {
        RewardScreenKit k;
        k.add_handle(k.screen, 2);
        if (both_shown) k.b.u8(k.controls[2] + 16, 1);
        k.publish();
        auto session = k.quest_session();
        const json snapshot = session->current_reward();
        texts.push_back(error_text<std::exception>([&] { session->attach_current_geometry(snapshot, frame); }));
    }
    // One shown row: its confirm button's geometry is read (this kit's button
    // has no native objects). Two: no geometry is read, and the failure is
    // the pointer state's (the kit's client has no UI system).
    EXPECT_EQ(texts[1], "UI source type ambiguous or absent: UIAPI");
    EXPECT_NE(texts[0], texts[1]);
}

TEST(QuestUIActionSession, ARewardScreenThatIsNotOneWholeScreenIsNotRead) {
    const struct {
        const char* name;
        std::function<void(RewardScreenKit&)> change;
        std::string message;
    } cases[] = {
        {"two quest clear screens", [](RewardScreenKit& k) { k.add_handle(k.b.object(k.screen_class), 2); }, "Exact current reward UI count: 2"},
        {"a component of another screen root", [](RewardScreenKit& k) { k.b.u64(k.clear_component + 16, k.b.object(k.titled_class)); },
         "Current reward UI/component root differs"},
        {"a common control without its confirm button", [](RewardScreenKit& k) { k.b.u64(k.controls[0] + 24, 0); },
         "Current quest UI object missing: ButtonControl"},
    };
    for (const auto& c : cases) {
        RewardScreenKit k;
        k.add_handle(k.screen, 2);
        c.change(k);
        EXPECT_EQ(error_text<MapReadPending>([&] { k.reward(); }), c.message) << c.name;
    }
    // A cleared quest's reward choice flipping after its read, before the
    // final check: the whole read is pending.
    RewardScreenKit k;
    k.add_handle(k.screen, 2);
    k.publish();
    std::size_t calls = 0, checks = 0;
    {
        auto session = k.quest_session();
        const std::size_t before = k.fake.read_calls();
        session->current_reward();
        calls = k.fake.read_calls() - before;
        checks = session->last_check_calls();
    }
    auto session = k.quest_session();
    const std::uint64_t info = k.image.read_u64(k.entries[0] + 32);
    k.fake.change_after_read(k.fake.read_calls() + calls - checks, info + 24, std::string(1, '\x01'));
    EXPECT_EQ(error_text<MapReadPending>([&] { session->current_reward(); }), quest_ui_actions::MSG_QUEST_UI_CHANGED);
}

TEST(QuestUIActionSession, TheRewardReadIsTheDescribedScreensRowsInListOrder) {
    using fixtures::PartsKind;
    fixtures::RewardDesc desc;
    desc.cleared = {{900, 77, "심부름", false}, {901, 78, "빵 굽기", true}, {-2, 79, "편지 배달", false}};
    desc.parts = {{PartsKind::Text, true},
                  {PartsKind::CommonButtons, false},
                  {PartsKind::RewardList, true},
                  {PartsKind::CommonButtons, true},
                  {PartsKind::Text, false}};
    desc.modal_opened = true;
    RewardScreenKit k(desc);
    k.open_reward();
    const json details = k.reward()["details"];
    EXPECT_EQ(details["is_modal_opened"], true);
    EXPECT_EQ(details["cleared_quests"],
              json({{{"instance_id", 900}, {"quest_id", 77}, {"title", "심부름"}, {"has_selective_reward", false}},
                    {{"instance_id", 901}, {"quest_id", 78}, {"title", "빵 굽기"}, {"has_selective_reward", true}},
                    {{"instance_id", -2}, {"quest_id", 79}, {"title", "편지 배달"}, {"has_selective_reward", false}}}));
    // Text and reward list controls give no rows, shown or not.
    ASSERT_EQ(details["button_controls"].size(), 2u);
    EXPECT_EQ(details["button_controls"][0]["shown"], false);
    EXPECT_EQ(details["button_controls"][0]["confirmButton"]["control_pointer"], k.buttons[0]);
    EXPECT_EQ(details["button_controls"][1]["shown"], true);
    EXPECT_EQ(details["button_controls"][1]["confirmButton"]["control_pointer"], k.buttons[3]);
    // Shown and hidden change in place between two reads.
    k.show_part(1, true);
    k.show_part(3, false);
    const json again = k.reward()["details"]["button_controls"];
    EXPECT_EQ(again[0]["shown"], true);
    EXPECT_EQ(again[1]["shown"], false);
}

TEST(QuestUIActionSession, AQuestClearedBetweenTwoRewardReadsIsAnotherOccurrence) {
    fixtures::RewardDesc desc;
    desc.cleared = {{900, 77, "심부름", false}};
    RewardScreenKit k(desc);
    k.open_reward();
    const char* now = "2026-12-16T06:00:10.000000+00:00";
    const char* started = "2026-12-16T05:00:00.000000+00:00";
    const json current = {{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"observed_at", now},
                          {"session_id", "session-1"}, {"process_started_at", started}, {"character_id", 7}, {"quest_id", 77},
                          {"instance_id", 900}, {"accept_time", "2026-12-16T05:10:00.000000+00:00"}, {"step_id", 3}};
    const json frame = {{"captured_at", now}, {"session_id", "session-1"}, {"process_started_at", started}, {"character_id", "7"},
                        {"current_quest", current}};
    const json node = {{"op", "reward.claim"}, {"quest_id", 77}};
    EXPECT_EQ(qa::reward_ownership(k.reward(), frame, node)["instance_id"], 900);
    k.clear_quest({901, 78, "빵 굽기", false});
    const json two = k.reward();
    EXPECT_EQ(two["details"]["cleared_quests"].size(), 2u);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(two, frame, node); }), qa::MSG_REWARD_OCCURRENCE);
}

// The kit's dialogue, quest clear and delivery screens as the shipped UI map
// describes them: the window's accept element carries the dialogue keyword
// button tag, and the client's MMML file holds the dialogue window source
// those tags come from.
struct ShippedQuestScreens : fixtures::quest_ui::DeliveryScreenOn<RewardScreenKit> {
    static constexpr const char* KEYWORD_TAG = "DialogueKeywordButton";
    // The client's pointer processing and the list slots the map card panel
    // stands on, shaped in the UI map beside the screens.
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::EscapeReceiverBuilder esc{b};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    // The MMML elements a window's controls are wired through.
    fixtures::CraftScreenBuilder screens{ui, scene};

    ShippedQuestScreens() : DeliveryScreenOn({}, fixtures::RewardDesc{}, fixtures::quest_ui::DialoguePointerKit::runtime_map()) {
        pointer.build({{1, {5, 5}, 10.0f, {}}}, {});
        fixtures::DimmerBuilder dim(b, esc, pointer);
        fixtures::ScrollReceiverBuilder lists(b, scene, esc, pointer, dim, 1080.0f);
        json rows = pointer.shapes();
        rows.push_back(b.declaration_row(lists.klass("UISlot`1")));
        rows.push_back(b.declaration_row(scene.graphic_class()));
        for (const json& row : ui.source["shapes"]) {
            const std::string name = row["name"];
            if (name == "ElementId" || name == "MMMLElementBase" || name == "MMMLButtonElement" || name == "UIChildTransform") rows.push_back(row);
        }
        rows.push_back(shape(QuestMapKit::map.classes.at("MMSolidList`1")));
        rows.push_back(shape(QuestMapKit::map.classes.at("UnityMMMLWindow")));
        json& classes = doc["runtime_type_shapes"]["classes"];
        for (const json& row : rows) {
            bool known = false;
            for (const json& c : classes) known = known || (c["name"] == row["name"] && c["namespace"] == row["namespace"]);
            if (!known) classes.push_back(row);
        }
        const std::int32_t tag = ui.name(KEYWORD_TAG);
        b.u64(b.static_data(QuestMapKit::map.classes.at("UniqueStringErinn")),
              image.read_u64(b.static_data(image.read_u64(b.base() + fixtures::ui_slots::NAMES))));
        b.i32(QuestMapKit::map.infos + 32 + 8, tag);
        const std::string bytes = fixtures::DIALOGUE_MMML_SOURCE;
        fixtures::write_dialogue_mmml(client);
        doc["current_mmml_source_range"] = {{"relative_path", "mmml/ui.mmml"},
                                            {"offset", std::string(fixtures::DIALOGUE_MMML_HEADER).size()},
                                            {"length", bytes.size()},
                                            {"raw_sha256", base::sha256_hex(bytes)}};
    }
    // The UI map as shipped, unchanged, and the shipped quest UI pins.
    json publish_shipped() {
        const fs::path shipped = fs::path(TORVEK_BIN_DIR) / "data/arbeit-ui-map.json";
        write_sources_doc(json::object());
        fs::copy_file(shipped, dir / "data/arbeit-ui-map.json", fs::copy_options::overwrite_existing);  // byte for byte
        return json::parse(fixtures::read_text(shipped));
    }
};

TEST(CurrentUILayoutSession, TheShippedUiMapReadsTheKitsDialogueQuestClearAndDeliveryScreensAsShipped) {
    ShippedQuestScreens k;
    const json shipped = k.publish_shipped();
    // The shipped sources are this client's: its digests, shapes and MMML bytes.
    for (const char* section : {"memory_declarations", "runtime_type_shapes", "current_mmml_source_range"}) {
        EXPECT_EQ(shipped[section], k.doc[section]) << section;
    }
    EXPECT_NE(shipped.value("provenance", "").find("synthetic"), std::string::npos);

    for (const char* target : {"dialogue.accept", "dialogue.report"}) {
        const json snapshot = k.layout_session()->current_layout(target);
        EXPECT_EQ(snapshot["candidates"], json({{{"tag", ShippedQuestScreens::KEYWORD_TAG},
                                                 {"name", nullptr},
                                                 {"rect_ui", {812.0, 640.0, 220.0, 64.0}},
                                                 {"index", 1}}}))
            << target;
        EXPECT_EQ(snapshot["source_hash"], shipped["targets"][target]["evidence"][0]["payload_sha256"]) << target;
        EXPECT_EQ(snapshot["details"]["model"]["rows"][0]["values"]["keywordId"], "kw_accept");
        EXPECT_EQ(snapshot["details"]["dialogue_context"]["keyword_rows"].size(), 3u);
    }
    // The typed quest UI session reads the same screen with its callbacks.
    const json typed = k.quest_session()->current_layout("dialogue.accept");
    ASSERT_EQ(typed["candidates"].size(), 1u);
    EXPECT_EQ(typed["candidates"][0]["tag"], ShippedQuestScreens::KEYWORD_TAG);

    // And the quest clear screen once it opens.
    k.add_handle(k.screen, 2);
    const json reward = k.quest_session()->current_layout("reward.confirm");
    EXPECT_EQ(reward["source_hash"], shipped["targets"]["reward.confirm"]["evidence"][0]["payload_sha256"]);
    EXPECT_EQ(reward["details"]["cleared_quests"].size(), 2u);
    EXPECT_EQ(reward["details"]["button_controls"].size(), 2u);

    // And the delivery window: its requirements with their selections, the
    // offered stacks and the model's item rows.
    const json delivery = k.quest_session()->current_layout("delivery.item");
    EXPECT_EQ(delivery["source_hash"], shipped["targets"]["delivery.item"]["evidence"][0]["payload_sha256"]);
    const json& details = delivery["details"];
    ASSERT_EQ(details["delivery_contexts"].size(), 2u);
    EXPECT_EQ(details["delivery_contexts"][1]["selected_amount"], 2);
    EXPECT_EQ(details["delivery_contexts"][1]["allowed_sheet_ids"], json({5}));
    EXPECT_EQ(details["deliverable_items"].size(), 2u);
    EXPECT_EQ(details["model"]["deliverableItems"].size(), 2u);
    EXPECT_EQ(details["target_quest_instance_id"], 900);
}

TEST(CurrentUILayoutSession, ALayoutThatIsNotReadyOrNotThisClientsIsNeverRead) {
    const struct {
        const char* name;
        std::function<void(DialogueScreenKit&)> change;
        std::string message;
        std::string target = "dialogue.accept";
    } cases[] = {
        {"two active dialogues", [](DialogueScreenKit& k) { k.add_instance(2); }, "Exact active UI count: 2"},
        {"no active dialogue", [](DialogueScreenKit& k) { k.b.i32(k.handles[0] + 16, 3); }, "Exact active UI count: 0"},
        {"a closing window", [](DialogueScreenKit& k) { k.b.u8(k.window() + 16, 1); }, "Current layout closing or dirty"},
        {"a window whose layout is dirty", [](DialogueScreenKit& k) { k.b.u8(k.window() + 17, 1); }, "Current layout closing or dirty"},
        {"an inactive MMML handle", [](DialogueScreenKit& k) { k.b.u8(k.QuestMapKit::map.handle + 16, 0); }, "MMML handle inactive"},
        {"a scale of zero", [](DialogueScreenKit& k) { k.b.f32(k.QuestMapKit::map.service + 24, 0.0f); }, "Invalid current MMML scale"},
        {"a model without its forest", [](DialogueScreenKit& k) { k.b.u64(k.view_model + 16, 0); }, "Current UI model root unavailable"},
        {"a target without layout tags", [](DialogueScreenKit&) {}, "No typed current MMML supplier for dialogue.report", "dialogue.report"},
        {"a changed MMML source range", [](DialogueScreenKit& k) { k.doc["current_mmml_source_range"]["offset"] = 6; },
         "Current MMML source range changed; source layout must be rebuilt"},
        {"a source range past the file's end", [](DialogueScreenKit& k) { k.doc["current_mmml_source_range"]["length"] = 4096; },
         "Current MMML source range changed; source layout must be rebuilt"},
        {"a source range outside the client folder",
         [](DialogueScreenKit& k) { k.doc["current_mmml_source_range"]["relative_path"] = "../client/mmml/ui.mmml"; },
         "Current MMML source range changed; source layout must be rebuilt"},
        {"shapes of another client", [](DialogueScreenKit& k) { k.doc["runtime_type_shapes"]["metadata_sha256"] = std::string(64, 'a'); },
         "Typed UI reader source versions differ"},
        {"declarations of another client", [](DialogueScreenKit& k) { k.doc["memory_declarations"]["metadata_sha256"] = std::string(64, 'a'); },
         "UI and map reader metadata revisions differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogueScreenKit k;
        c.change(k);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.layout(c.target); }), c.message);
    }
}

TEST(CurrentUILayoutSession, OnlyTheTargetsFiniteLaidOutRectanglesAreCandidatesAndWatched) {
    {
        // Another tag's output changing after the read is none of the read's concern.
        DialogueScreenKit k;
        k.write_ui_map(k.doc);
        auto session = k.layout_session();
        EXPECT_EQ(session->current_layout("dialogue.accept")["candidates"].size(), 1u);
        k.b.f32(k.b.element(k.QuestMapKit::map.values, 4), 99.0f);
        EXPECT_NO_THROW(session->assert_stable());
        k.b.f32(k.button() + 8, 221.0f);
        EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
    }
    for (const float width : {0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(width);
        DialogueScreenKit k;
        k.b.f32(k.button() + 8, width);
        EXPECT_EQ(k.layout()["candidates"], json::array());
    }
}

TEST(CurrentUILayoutSession, AByteChangingBeforeTheFinalCheckMakesTheWholeLayoutPending) {
    DialogueScreenKit k;
    k.write_ui_map(k.doc);
    std::size_t calls = 0, checks = 0;
    {
        auto session = k.layout_session();
        const std::size_t before = k.fake.read_calls();
        session->current_layout("dialogue.accept");
        calls = k.fake.read_calls() - before;
        checks = session->last_check_calls();
    }
    auto session = k.layout_session();
    std::string wider(4, '\0');
    const float width = 230.0f;
    std::memcpy(wider.data(), &width, 4);
    // After the last read before the final check: the check sees the change.
    k.fake.change_after_read(k.fake.read_calls() + calls - checks, k.button() + 8, wider);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->current_layout("dialogue.accept"); }), "Current UI changed during read");
}

TEST(CurrentUILayoutReader, TheDialogueSessionBindsTheCaptionsOneLaidOutButton) {
    DialogueScreenKit k;
    k.write_ui_map(k.doc);
    const ui_layout_observer::CurrentUILayoutReader reader(TORVEK_BIN_DIR, true, [&](std::uint32_t pid) -> std::unique_ptr<ui_layout_observer::LayoutSession> {
        return std::make_unique<CurrentUILayoutSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, k.sources());
    });
    const json frame = {{"frame_id", "f-1"}, {"captured_at", "2026-12-16T09:00:00+00:00"}, {"pid", k.image.pid}};
    const json node = {{"op", "dialogue.accept"}, {"id", "n-1"}};
    const auto semantic = [](double width) {
        return json{{"frame", {{"width", width}, {"height", 1620}}},
                    {"facts", {{"accept_caption", {{"observed_text", "수 락"}, {"box", {1230, 970, 1500, 1040}}}}}}};
    };
    const json result = reader.read(frame, node, semantic(2882));
    ASSERT_EQ(result["evidence_kind"], "current-frame") << result.dump();
    const json& binding = result["bindings"]["dialogue.accept"];
    EXPECT_EQ(binding["rect_ui"], json({812.0, 640.0, 220.0, 64.0}));
    EXPECT_EQ(binding["enabled"], true);
    EXPECT_EQ(binding["screen"], "dialogue");
    EXPECT_EQ(binding["layout_revision"], std::string(64, 'e'));
    EXPECT_EQ(binding["current_identity_bound"], false);

    const json wider = reader.read(frame, node, semantic(2883));
    EXPECT_EQ(wider["evidence_kind"], "unavailable");
    EXPECT_EQ(wider["missing"], json({"captured viewport differs from current MMML screen"}));
}

TEST(QuestUIActionSession, ALayoutWithoutCallbacksOrPointerStateKeepsItsRectanglesButCannotBeProbed) {
    DialogueScreenKit k;
    k.publish();
    const ui_layout_observer::CurrentUILayoutReader reader(TORVEK_BIN_DIR, true, [&](std::uint32_t pid) -> std::unique_ptr<ui_layout_observer::LayoutSession> {
        return std::make_unique<qa::QuestUIActionSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, k.sources());
    });
    const json frame = {{"frame_id", "f-2"}, {"captured_at", "2026-12-16T09:00:00+00:00"}, {"pid", k.image.pid}};
    const json semantic = {{"frame", {{"width", 2880}, {"height", 1620}}},
                           {"facts", {{"accept_caption", {{"observed_text", "수락"}, {"box", {1230, 970, 1500, 1040}}}}}}};
    const json result = reader.read(frame, {{"op", "dialogue.accept"}, {"id", "n-2"}}, semantic);
    ASSERT_EQ(result["evidence_kind"], "current-frame") << result.dump();
    const json& snapshot = result["layout_snapshot"];
    EXPECT_EQ(snapshot["ui_pointer"], k.helper);
    ASSERT_EQ(snapshot["candidates"].size(), 1u);
    const json& candidate = snapshot["candidates"][0];
    // The kit's window has no runtime forest: no callbacks, no button, no geometry.
    EXPECT_FALSE(candidate.contains("button_pointer"));
    EXPECT_FALSE(candidate.contains("rect_client"));
    EXPECT_EQ(candidate["rect_ui"], json({812.0, 640.0, 220.0, 64.0}));
    const json& occlusion = candidate["occlusion_observation"];
    EXPECT_TRUE(occlusion.contains("occluded") && occlusion["occluded"].is_null());
    // The kit's client has no UI system: the observation names why.
    EXPECT_EQ(occlusion["reason"], "UI source type ambiguous or absent: UIAPI");
    EXPECT_EQ(occlusion["window_id"], 41);
    int callback = 0, geometry = 0;
    for (const json& text : result["missing"]) {
        const std::string t = text.get<std::string>();
        if (t.starts_with("current callback binding: ")) ++callback;
        if (t == "current control geometry: UI source type ambiguous or absent: UIAPI") ++geometry;
    }
    EXPECT_EQ(callback, 1) << result["missing"].dump();
    EXPECT_EQ(geometry, 1) << result["missing"].dump();
    EXPECT_EQ(result["bindings"]["dialogue.accept"]["rect_ui"], candidate["rect_ui"]);
}

// A delivery requirement whose allowed sheets are a ManualMemory hash set
// over its common base, declared and shaped in the UI map.
struct SheetSetKit : UiMapKit {
    std::uint64_t int32 = 0, common = 0, set_class = 0, context_class = 0;

    SheetSetKit() {
        using namespace fixtures;
        int32 = b.value_class("Int32");
        common = b.klass({"CommonHashSet`1", "Silvervine.ManualMemory.Internal", b.object_class(),
                          {{"values", T_SZARRAY, 16}, {"count", T_I4, 24}, {"version", T_I4, 28}}});
        set_class = b.klass({"MMHashSet`1", "Silvervine.ManualMemory", common, {}, 32});
        context_class = b.klass({"DeliverContext", "MM.Client.Presentation.UI.Deliver", b.object_class(),
                                 {{"TargetAmount", T_I4, 16}, {"allowedSheetIds", T_CLASS, 24}}});
    }
    // A requirement whose set counts `count` and whose array holds `ids`.
    std::uint64_t context(const std::vector<std::int32_t>& ids, std::optional<std::int32_t> count = std::nullopt,
                          std::optional<std::uint64_t> set_of = std::nullopt) {
        const std::uint64_t set = b.object(set_of.value_or(set_class));
        const std::uint64_t values = b.array(int32, ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) b.i32(b.element(values, i), ids[i]);
        b.u64(set + 16, values);
        b.i32(set + 24, count.value_or(static_cast<std::int32_t>(ids.size())));
        b.i32(set + 28, 3);
        const std::uint64_t at = b.object(context_class);
        b.i32(at + 16, 1);
        b.u64(at + 24, set);
        return at;
    }
    void publish() {
        json doc = ui_map();
        json fields = json::array();
        for (const auto& f : b.desc(context_class).fields) fields.push_back({{"name", f.name}});
        doc["memory_declarations"]["types"].push_back({{"name", "DeliverContext"}, {"namespace", "MM.Client.Presentation.UI.Deliver"}, {"fields", fields}});
        doc["runtime_type_shapes"]["classes"].push_back(b.declaration_row(common));
        write_sources_doc(doc);
    }
};

TEST(QuestUIActionSession, AllowedSheetsAreTheRequirementsDenseBoundedSet) {
    SheetSetKit k;
    std::vector<std::int32_t> full(128);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = 9000 + static_cast<std::int32_t>(i);
    std::vector<std::int32_t> over = full;
    over.push_back(1);
    const std::uint64_t two = k.context({510001, 510002});
    const std::uint64_t none = k.context({});
    const std::uint64_t most = k.context(full);
    const std::uint64_t too_many = k.context(over);
    const std::uint64_t truncated = k.context({510001}, 2);
    const std::uint64_t repeated = k.context({510001, 510001});
    const std::uint64_t foreign = k.context({510001}, std::nullopt, k.common);
    k.publish();
    auto session = k.quest_session();
    EXPECT_EQ(session->allowed_sheets(two), (std::vector<std::int32_t>{510001, 510002}));
    EXPECT_TRUE(session->allowed_sheets(none).empty());
    EXPECT_EQ(session->allowed_sheets(most), full);
    EXPECT_NO_THROW(session->assert_stable());
    for (const auto& refused : std::vector<std::pair<std::uint64_t, std::string_view>>{
             {too_many, qa::MSG_SHEET_BOUND},
             {truncated, qa::MSG_SHEET_TRUNCATED},
             {repeated, qa::MSG_SHEET_DUPLICATE},
             {foreign, qa::MSG_SHEET_COLLECTION},
         }) {
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->allowed_sheets(refused.first); }), refused.second);
    }
    // A sheet id changed after its read: the whole read is pending.
    const std::uint64_t values = k.image.read_u64(k.image.read_u64(two + 24) + 16);
    k.b.i32(k.b.element(values, 1), 510003);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), qa::MSG_QUEST_UI_CHANGED);
}

// A delivery view model component offering item values of the client's
// CommonItemData, whose type is the CommonItemDataType enum.
struct DeliverableItemsKit : UiMapKit, fixtures::DeliveryItemClasses {
    std::uint64_t component_class = 0;
    std::vector<std::uint64_t> item_objects;

    DeliverableItemsKit() : DeliveryItemClasses(b) {
        component_class = b.klass({"DeliverUIViewModelComponent", "MM.Client.Presentation.UI.Deliver", b.object_class(),
                                   {{"myDeliverableItems", fixtures::T_CLASS, 16}}});
    }
    struct Item {
        std::int32_t type;
        std::int64_t id;
        std::int32_t sheet;
        std::int32_t count;
        std::string name;
        bool locked = false;
    };
    // A component listing `items`; item ids are fresh objects unless `same`
    // says which earlier row's id a row reuses.
    std::uint64_t component(const std::vector<Item>& items, std::map<std::size_t, std::size_t> same = {}) {
        const std::uint64_t list = b.list(item_class, std::vector<std::uint64_t>(items.size(), 0));
        const std::uint64_t array = image.read_u64(list + 16);
        item_objects.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::uint64_t at = b.element(array, i);
            const std::uint64_t id = same.contains(i) ? item_objects[same[i]] : b.object(b.object_class());
            item_objects.push_back(id);
            b.i32(at, items[i].type);
            b.u64(at + 8, id);
            b.u64(at + 16, static_cast<std::uint64_t>(items[i].id));
            b.i32(at + 24, items[i].sheet);
            b.i32(at + 28, items[i].count);
            b.u64(at + 32, b.string(items[i].name));
            b.u8(at + 40, items[i].locked ? 1 : 0);
        }
        const std::uint64_t object = b.object(component_class);
        b.u64(object + 16, list);
        return object;
    }
    void publish() {
        json doc = ui_map();
        doc["memory_declarations"]["types"].push_back(
            {{"name", "DeliverUIViewModelComponent"}, {"namespace", "MM.Client.Presentation.UI.Deliver"}, {"fields", {{{"name", "myDeliverableItems"}}}}});
        doc["runtime_type_shapes"]["classes"].push_back(enum_row);
        doc["runtime_type_shapes"]["classes"].push_back(item_row);
        write_sources_doc(doc);
    }
};

TEST(QuestUIActionSession, DeliverableItemsAreTheComponentsTypedItemValues) {
    DeliverableItemsKit k;
    const std::uint64_t offered = k.component({{1, 7000000001, 510001, 3, "밀가루", true}, {9, -2, 0, 0, "골드"}});
    const std::vector<std::uint64_t> ids = k.item_objects;
    const std::uint64_t negative = k.component({{1, 1, 510001, -1, "밀가루"}});
    const std::uint64_t unknown = k.component({{4, 1, 510001, 1, "밀가루"}});
    const std::uint64_t twice = k.component({{1, 1, 510001, 1, "밀가루"}, {5, 2, 510002, 1, "편지"}}, {{1, 0}});
    const std::uint64_t no_id = k.component({{1, 1, 510001, 1, "밀가루"}});
    k.b.u64(k.b.element(k.image.read_u64(k.image.read_u64(no_id + 16) + 16), 0) + 8, 0);
    k.publish();
    auto session = k.quest_session();
    const json items = session->current_items(offered);
    const std::string source = std::string(qa::SOURCE_REF) + std::string(qa::ITEM_DOMAIN_FRAGMENT);
    EXPECT_EQ(items, json({{{"index", 0}, {"item_type", 1}, {"item_type_name", "Consumable"}, {"table_domain", "ConsumableSheet"},
                            {"domain_source", source}, {"item_pointer", ids[0]}, {"item_id", "7000000001"}, {"sheet_id", 510001},
                            {"count", 3}, {"name", "밀가루"}, {"locked", true}, {"preserved", false}, {"used_by_quest", false}},
                           {{"index", 1}, {"item_type", 9}, {"item_type_name", "Gold"}, {"table_domain", nullptr},
                            {"domain_source", source}, {"item_pointer", ids[1]}, {"item_id", "-2"}, {"sheet_id", 0},
                            {"count", 0}, {"name", "골드"}, {"locked", false}, {"preserved", false}, {"used_by_quest", false}}}));
    EXPECT_NO_THROW(session->assert_stable());
    for (const auto& refused : std::vector<std::pair<std::uint64_t, std::string_view>>{
             {negative, qa::MSG_ITEM_IDENTITY_COUNT},
             {no_id, qa::MSG_ITEM_IDENTITY_COUNT},
             {unknown, qa::MSG_ITEM_TYPE_UNKNOWN},
             {twice, qa::MSG_ITEM_DUPLICATE},
         }) {
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->current_items(refused.first); }), refused.second);
    }
}

// A delivery requirement whose ItemsToDeliver dictionary maps deliverable
// items (by their item reference) to the selection's metadata: the selected
// count and display name, as the delivery window shows them.
struct SelectionKit : DeliverableItemsKit {
    std::uint64_t context_class = 0;

    SelectionKit() {
        context_class = b.klass({"DeliverContext", "MM.Client.Presentation.UI.Deliver", b.object_class(),
                                 {{"TargetAmount", fixtures::T_I4, 16}, {"<ItemsToDeliver>k__BackingField", fixtures::T_CLASS, 24}}});
    }
    struct Pick {
        std::size_t item = 0;  // the deliverable item's row
        std::int32_t count = 1;
        std::string name;
        bool freed = false;
        std::uint64_t key = 0;  // another key than the item's reference
    };
    // A requirement with these selections in storage order; `count_free`
    // false leaves freed entries out of the dictionary's free count.
    std::uint64_t context(const std::vector<Pick>& picks, bool count_free = true) {
        const std::uint64_t dictionary = b.object(dictionary_class);
        if (!picks.empty()) {
            const std::uint64_t entries = b.array(entry_class, picks.size());
            std::int32_t freed = 0;
            for (std::size_t i = 0; i < picks.size(); ++i) {
                const std::uint64_t at = b.element(entries, i);
                b.i32(at + 4, -1);
                if (picks[i].freed) {
                    b.i32(at, -1);
                    ++freed;
                    continue;
                }
                b.i32(at, 17 + static_cast<std::int32_t>(i));
                b.u64(at + 8, picks[i].key != 0 ? picks[i].key : item_objects.at(picks[i].item));
                b.i32(at + 16, picks[i].count);
                b.u64(at + 24, b.string(picks[i].name));
            }
            b.u64(dictionary + 24, entries);
            b.i32(dictionary + 32, static_cast<std::int32_t>(picks.size()));
            b.i32(dictionary + 40, count_free ? freed : 0);
        }
        b.i32(dictionary + 36, -1);
        b.i32(dictionary + 44, 3);
        const std::uint64_t at = b.object(context_class);
        b.i32(at + 16, 1);
        b.u64(at + 24, dictionary);
        return at;
    }
    void publish(const json& metadata) {
        json doc = ui_map();
        doc["memory_declarations"]["types"].push_back(
            {{"name", "DeliverUIViewModelComponent"}, {"namespace", "MM.Client.Presentation.UI.Deliver"}, {"fields", {{{"name", "myDeliverableItems"}}}}});
        doc["memory_declarations"]["types"].push_back({{"name", "DeliverContext"},
                                                       {"namespace", "MM.Client.Presentation.UI.Deliver"},
                                                       {"fields", {{{"name", "TargetAmount"}}, {{"name", "<ItemsToDeliver>k__BackingField"}}}}});
        for (const json& row : {enum_row, item_row, metadata}) doc["runtime_type_shapes"]["classes"].push_back(row);
        write_sources_doc(doc);
    }
};

TEST(QuestUIActionSession, SelectedItemsAreTheRequirementsSelectionsJoinedToTheDeliverableItems) {
    SelectionKit k;
    const std::uint64_t component = k.component({{1, 7000000001, 510001, 3, "밀가루"}, {5, 42, 510002, 2, "편지 봉투"}});
    const std::vector<std::uint64_t> ids = k.item_objects;
    const std::uint64_t none = k.context({});
    const std::uint64_t two = k.context({{0, 2, "밀가루"}, {0, 0, "", true}, {1, 1, "편지봉투"}});
    k.publish(k.metadata_row);
    auto session = k.quest_session();
    const json items = session->current_items(component);
    EXPECT_EQ(session->selected_items(none, items), json::array());
    // A freed entry is skipped; names differing only by spaces are the same item.
    EXPECT_EQ(session->selected_items(two, items),
              json({{{"item_id", "7000000001"}, {"item_pointer", ids[0]}, {"sheet_id", 510001}, {"name", "밀가루"}, {"count", 2},
                     {"table_domain", "ConsumableSheet"}, {"item_type", 1}, {"item_type_name", "Consumable"}},
                    {{"item_id", "42"}, {"item_pointer", ids[1]}, {"sheet_id", 510002}, {"name", "편지봉투"}, {"count", 1},
                     {"table_domain", "QuestFakeItemSheet"}, {"item_type", 5}, {"item_type_name", "QuestFakeItem"}}}));
    EXPECT_NO_THROW(session->assert_stable());
    // A selected count changing after its read: the whole read is pending.
    const std::uint64_t entries = k.image.read_u64(k.image.read_u64(two + 24) + 24);
    k.b.i32(k.b.element(entries, 0) + 16, 3);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), qa::MSG_QUEST_UI_CHANGED);
}

TEST(QuestUIActionSession, ASelectionThatIsNotOneOfTheOfferedStacksIsNotRead) {
    const struct {
        const char* name;
        std::function<std::uint64_t(SelectionKit&)> context;
        std::string message;
        bool pending = false;
        std::function<void(json&)> metadata = [](json&) {};
    } cases[] = {
        {"more than the stack holds", [](SelectionKit& k) { return k.context({{0, 4, "밀가루"}}); }, std::string(qa::MSG_SELECTION_METADATA)},
        {"nothing of it", [](SelectionKit& k) { return k.context({{0, 0, "밀가루"}}); }, std::string(qa::MSG_SELECTION_METADATA)},
        {"another name", [](SelectionKit& k) { return k.context({{0, 1, "설탕"}}); }, std::string(qa::MSG_SELECTION_METADATA)},
        {"an item no longer offered",
         [](SelectionKit& k) { return k.context({{0, 1, "밀가루", false, k.b.object(k.b.object_class())}}); },
         std::string(qa::MSG_SELECTION_NOT_OFFERED), true},
        {"one stack twice", [](SelectionKit& k) { return k.context({{0, 1, "밀가루"}, {0, 1, "밀가루"}}); },
         std::string(qa::MSG_SELECTION_CHANGED), true},
        {"a count that disagrees with the live entries", [](SelectionKit& k) { return k.context({{0, 1, "밀가루"}, {0, 0, "", true}}, false); },
         std::string(qa::MSG_SELECTION_CHANGED), true},
        {"more selections than a requirement holds",
         [](SelectionKit& k) { return k.context(std::vector<SelectionKit::Pick>(129, {0, 1, "밀가루"})); }, std::string(qa::MSG_SELECTION_KIND)},
        {"metadata wider than the entry", [](SelectionKit& k) { return k.context({{0, 1, "밀가루"}}); },
         std::string(qa::MSG_SELECTION_ENTRY_BOUNDS), false, [](json& m) { m["type_definition_size_raw"] = {48, 32}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionKit k;
        const std::uint64_t component = k.component({{1, 7000000001, 510001, 3, "밀가루"}});
        const std::uint64_t context = c.context(k);
        json metadata = k.metadata_row;
        c.metadata(metadata);
        k.publish(metadata);
        auto session = k.quest_session();
        const json items = session->current_items(component);
        const auto read = [&] { session->selected_items(context, items); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

TEST(QuestUIActionSession, PinnedShapesComeFirstThenTheUiMapsOnes) {
    UiMapKit k;
    k.write_sources();
    auto session = k.quest_session();
    const json pins = json::parse(std::ifstream(k.dir / std::string(qa::SOURCE_REF)));
    EXPECT_EQ(session->source_shape("Object"), pins["source_shapes"][0]);
    EXPECT_EQ(session->source_shape("MapLocationUIController"), k.controller_shape());
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->source_shape("Nothing"); }), "UI source type ambiguous or absent: Nothing");
}

// A session reads the quest UI pins below the root its sources name, and a
// revision is made under the pins of the root it is handed: on a root whose
// pins changed neither reads, though the process-wide root's pins are sound.
TEST(QuestUIActionSession, ThePinsAreThoseBelowTheSessionsOwnRoot) {
    UiMapKit k;
    k.write_sources();
    const paths::RootSourceScope sound([&] { return k.dir.path(); });
    fixtures::TempDir other;
    fs::copy(k.dir.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string bytes = base::read_file(k.dir / std::string(qa::SOURCE_REF));
    bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
    fixtures::write_text(other / std::string(qa::SOURCE_REF), bytes);
    mini_torvek::ReadSources sources = k.sources();
    sources.data_root = other.path();
    qa::QuestUIActionSession changed(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    EXPECT_EQ(error_text([&] { changed.source_shape("Object"); }), qa::MSG_PINS_CHANGED);
    const json snapshot = {{"source_hash", std::string(64, 'a')}};
    EXPECT_EQ(error_text([&] { qa::detail::producer_revision(other.path(), snapshot); }), qa::MSG_PINS_CHANGED);

    // The kit's own root reads both.
    const json pins = json::parse(std::ifstream(k.dir / std::string(qa::SOURCE_REF)));
    EXPECT_EQ(k.quest_session()->source_shape("Object"), pins["source_shapes"][0]);
    EXPECT_EQ(qa::detail::producer_revision(k.dir.path(), snapshot), qa::detail::producer_revision(TORVEK_BIN_DIR, snapshot));
}

TEST(QuestUIActionSession, HashSetsGiveTheirLiveReferencesOnlyWhenTheCountAgrees) {
    const struct {
        const char* name;
        int values;  // live references 1, 2, ... of the set
        int unused;  // slots with no value
        std::function<void(UiMapKit&, std::uint64_t)> change;
        std::uint64_t limit;
        std::size_t expected;  // references read, or with `message` none
        std::string message;
    } cases[] = {
        {"three values", 3, 0, nullptr, 128, 3, ""},
        {"a free slot passed over", 2, 1, nullptr, 128, 2, ""},
        {"a count of 3 over two live slots", 2, 1, [](UiMapKit& k, std::uint64_t set) { k.b.i32(set + 32, 3); }, 128, 0,
         "Current blocker set changed during read"},
        {"a zero reference", 2, 0, [](UiMapKit& k, std::uint64_t set) { k.b.u64(k.image.read_u64(set + 24) + 32 + 8, 0); }, 128, 0,
         "Current blocker set changed during read"},
        {"more than the bound", 3, 0, nullptr, 2, 0, "Current blocker set exceeds bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiMapKit k;
        const std::uint64_t element = k.map.classes.at("MapLocationUIController");
        std::vector<std::uint64_t> values;
        for (int i = 0; i < c.values; ++i) values.push_back(k.b.object(element));
        const std::uint64_t set = k.b.hash_set(element, values, c.unused);
        if (c.change) c.change(k, set);
        k.write_sources({k.b.declaration_row(k.class_of(set))});
        auto session = k.quest_session();
        if (!c.message.empty()) {
            EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { session->hashset_refs(set, c.limit); }), c.message);
            continue;
        }
        const auto refs = session->hashset_refs(set, c.limit);
        EXPECT_EQ(refs.size(), c.expected);
        for (const std::uint64_t v : values) EXPECT_NE(std::find(refs.begin(), refs.end(), v), refs.end());
        EXPECT_NO_THROW(session->assert_stable());
    }
    UiMapKit k;
    const std::uint64_t list = k.b.list(k.map.classes.at("MapLocationUIController"), {});
    k.write_sources();
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.quest_session()->hashset_refs(list); }), "Current raycast blocker set type changed");
}

TEST(QuestUIActionSession, ReferenceDictionariesReadLiveEntriesInStorageOrder) {
    const auto pairs = [](UiMapKit& k, std::uint64_t dictionary, std::uint64_t limit = 64) {
        k.write_sources();
        return k.quest_session()->reference_dictionary(dictionary, limit);
    };
    {
        UiMapKit k;
        const std::uint64_t dictionary = k.b.dictionary({{0x10, 0x11}, {0x20, 0x21, true}, {0x30, 0x31}}, 8, 24, true);
        EXPECT_EQ(pairs(k, dictionary), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x10, 0x11}, {0x30, 0x31}}));
    }
    {
        // Counting 2 with one live entry: the dictionary changed while read.
        UiMapKit k;
        const std::uint64_t dictionary = k.b.dictionary({{0x10, 0x11}, {0x20, 0x21, true}}, 8, 24, true);
        k.b.i32(dictionary + 40, 0);
        EXPECT_EQ(error_text<MapReadPending>([&] { pairs(k, dictionary); }), "Current pointer cache dictionary changed");
    }
    {
        UiMapKit k;
        const std::uint64_t dictionary = k.b.dictionary({{0x10, 0x11}, {0x20, 0x21}}, 8, 24, true);
        EXPECT_EQ(error_text<MemoryValueError>([&] { pairs(k, dictionary, 1); }), "Current pointer cache dictionary exceeds selected source shape");
    }
    {
        UiMapKit k;
        const std::uint64_t dictionary = k.b.dictionary({{1, 0x11}});
        EXPECT_EQ(error_text<MemoryValueError>([&] { pairs(k, dictionary); }), "Current pointer cache dictionary key/value are not references");
    }
}

TEST(QuestUIActionSession, ValueListsAndInlineValuesFollowTheirShapes) {
    UiMapKit k;
    fixtures::ClassDesc row;
    row.name = "CacheRow";
    row.namespace_ = "MM.Client.UI";
    row.value_type = true;
    row.fields = {{"Id", fixtures::T_I4, 16}, {"Depth", fixtures::T_I4, 20}, {"Shown", fixtures::T_BOOLEAN, 24}};
    row.instance_size = 32;
    const std::uint64_t klass = k.b.klass(row);
    const std::uint64_t list = k.b.list(klass, {0x0000000500000004ull, 0x0000000700000006ull});
    const std::uint64_t first = k.b.element(k.image.read_u64(list + 16), 0);
    k.b.u8(first + 8, 1);
    json shape = k.b.declaration_row(klass);
    shape["fields"][0]["type"] = {{"type_code", fixtures::T_I4}};
    shape["type_definition_size_raw"] = {32, 16};
    k.write_sources({shape});
    auto session = k.quest_session();
    const auto rows = session->value_array(list, "CacheRow");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(session->inline_scalar(rows[1], "CacheRow", "Depth"), 7);
    EXPECT_EQ(session->inline_scalar(rows[0], "CacheRow", "Shown"), true);
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->inline_scalar(rows[0], "CacheRow", "Other"); }), "Unsupported inline UI value Other");
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->value_array(list, "CacheRow", 1); }), "Current value list exceeds selected bound");
    EXPECT_NO_THROW(session->assert_stable());
    k.b.u8(first + 8, 2);
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->inline_scalar(rows[0], "CacheRow", "Shown"); }), "Invalid inline Boolean");
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current quest UI changed during read");

    // A shape of another size, and a collection that is no value list.
    shape["type_definition_size_raw"] = {40, 24};
    k.write_sources({shape});
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.quest_session()->value_array(list, "CacheRow"); }),
              "Current value array stride/extent differs from source");
    const std::uint64_t set = k.b.hash_set(klass, {});
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.quest_session()->value_array(set, "CacheRow"); }), "Unsupported current value-list class");
}

TEST(QuestUIActionSession, ClosedGenericFieldsAreTheShapesNamesAtTheirLiveOffsets) {
    UiMapKit k;
    json shape = k.controller_shape();
    shape["fields"].push_back({{"name", "s_cache"}, {"index", 9}, {"offset", 0}, {"type", {{"type_code", 18}, {"attrs", 0x10}}}});
    k.write_sources({shape});
    auto session = k.quest_session();
    const auto fields = session->closed_fields(k.map.controller, "MapLocationUIController");
    EXPECT_EQ(fields.at("detailControlData").offset, 24);
    EXPECT_FALSE(fields.contains("s_cache"));
    shape["fields"].back()["type"]["attrs"] = 0;
    k.write_sources({shape});
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.quest_session()->closed_fields(k.map.controller, "MapLocationUIController"); }),
              "Current generic UI field changed: s_cache");
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.quest_session()->closed_fields(k.map.handle, "MapLocationUIController"); }),
              "Current generic UI type changed: MapLocationUIController");
}

TEST(QuestUIActionSession, ThePointerSourceIsVerifiedDigestsFirstThenLiveCode) {
    constexpr std::uint64_t RVA = 0x3100000;
    const std::string body = "\x48\x83\xec\x28\xc3";
    const auto method = [&](const std::string& name, std::uint64_t rva, const std::string& bytes) {
        return json{{"name", name}, {"rva", rva}, {"raw_hex", base::to_hex(bytes)}, {"sha256", base::sha256_hex(bytes)}};
    };
    const struct {
        const char* name;
        std::function<void(json&, std::map<std::string, std::int32_t>&)> change;
        std::string message;
    } cases[] = {
        {"as pinned", [](json&, std::map<std::string, std::int32_t>&) {}, ""},
        {"another client", [](json& p, std::map<std::string, std::int32_t>&) { p["metadata_sha256"] = std::string(64, 'c'); },
         "Current pointer source version differs"},
        {"a moved field", [](json&, std::map<std::string, std::int32_t>& f) { f["newTargets"] = 32; },
         "Current pointer processor offsets differ from selected shared source"},
        {"a changed body", [&](json& p, std::map<std::string, std::int32_t>&) { p["methods"][0] = method("Process", RVA, "\x48\x83\xec\x29\xc3"); },
         "Current pointer processing body changed: Process"},
        {"an embedded body that does not hash, after a changed one",
         [&](json& p, std::map<std::string, std::int32_t>&) {
             p["methods"][0] = method("Process", RVA, "\x48\x83\xec\x29\xc3");
             p["methods"].push_back(method("Raycast", RVA, body));
             p["methods"][1]["sha256"] = std::string(64, '0');
         },
         "Embedded pointer source body hash invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiMapKit k;
        k.b.map_module_data(RVA, 0x100);
        k.b.bytes(k.b.base() + RVA, body);
        k.write_sources();
        json pointer = k.pins;
        pointer["processor_offsets"] = {{"raycastCaches", 16}, {"newTargets", 24}};
        pointer["methods"] = {method("Process", RVA, body)};
        std::map<std::string, std::int32_t> fields = {{"raycastCaches", 16}, {"newTargets", 24}};
        c.change(pointer, fields);
        auto session = k.quest_session();
        const auto verify = [&] { qa::detail::verify_pointer_source(*session, k.pins, pointer, fields); };
        EXPECT_EQ(error_text<MemoryValueError>(verify), c.message.empty() ? fixtures::NOTHING_THROWN : c.message);
    }
}

// The fixture client with the game's pointer processor: one cache over the
// first of two game objects, both in the final target set.
struct PointerKit : UiMapKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    std::uint64_t native_a = 0, native_b = 0;
    std::uint64_t a = pointer.game_object(&native_a);
    std::uint64_t b2 = pointer.game_object(&native_b);

    void build(std::vector<fixtures::PointerCacheDesc> caches = {}) {
        if (caches.empty()) caches = {{1, {5, 5}, 10.0f, {a}}};
        pointer.build(caches, {a, b2});
    }
    void publish() { write_sources(pointer.shapes()); }
};

TEST(QuestUIActionSession, TheShippedPointerSourcePinsTheKitsProcessor) {
    const json pins = json::parse(std::ifstream(fs::path(TORVEK_BIN_DIR) / std::string(qa::SOURCE_REF)));
    PointerKit k;
    EXPECT_EQ(pins["pointer_source"], k.pointer.pointer_source());
}

TEST(QuestUIActionSession, ThePointerStateIsTheGamesCachesAndFinalTargets) {
    PointerKit k;
    k.build();
    k.publish();
    auto session = k.quest_session();
    const json state = session->current_pointer_state();
    ASSERT_EQ(state["caches"].size(), 1u);
    const json& cache = state["caches"][0];
    EXPECT_EQ(cache["position"], json({5.0, 5.0}));
    EXPECT_EQ(cache["update_time"], 10.0);
    EXPECT_EQ(cache["cache_pointer"], k.pointer.cache_objects[0]);
    EXPECT_EQ(cache["targets"], json({k.native_a}));
    EXPECT_EQ(state["final_targets"], json({k.native_a, k.native_b}));
    EXPECT_EQ(state["source"], qa::POINTER_STATE_SOURCE);
    EXPECT_EQ(state["target_semantics_verified"], true);
    EXPECT_EQ(state["source_hashes"], json({k.pins["game_assembly_sha256"], k.pins["metadata_sha256"]}));

    // The game moves its cache to a probe pixel: the read that saw the old
    // position is no longer stable, and a fresh read shows the new one.
    k.pointer.move_cache(0, {120, 510}, 11.5f);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current quest UI changed during read");
    const json moved = k.quest_session()->current_pointer_state();
    EXPECT_EQ(moved["caches"][0]["position"], json({120.0, 510.0}));
    EXPECT_EQ(moved["caches"][0]["update_time"], 11.5);
}

TEST(QuestUIActionSession, APointerStateThatCannotBeProvenIsNotRead) {
    const struct {
        const char* name;
        std::function<void(PointerKit&)> change;
        std::string message;
    } cases[] = {
        {"no UI system yet", [](PointerKit& k) { k.b.u64(k.pointer.system_slot, 0); }, "Current quest UI object missing: UISystem"},
        {"a changed processing body",
         [](PointerKit& k) { k.b.u8(k.b.base() + fixtures::unity_pointer_methods().front().rva + 2, 0x90); },
         "Current pointer processing body changed: UIPointerProcessor.UpdateRaycastCache"},
        {"a dictionary counting two caches with one live",
         [](PointerKit& k) {
             k.build({{1, {5, 5}, 10.0f, {k.a}}, {2, {6, 6}, 10.0f, {}}});
             const std::uint64_t entries = k.image.read_u64(k.pointer.caches_dictionary + 24);
             k.b.i32(entries + 32 + 24, -1);
         },
         "Current pointer cache dictionary changed"},
        {"a cache time that is not a number",
         [](PointerKit& k) { k.b.u32(k.pointer.cache_objects[0] + 24, 0x7FC00000); }, "Current pointer cache numeric data invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PointerKit k;
        k.build();
        c.change(k);
        k.publish();
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.quest_session()->current_pointer_state(); }), c.message);
    }
}

TEST(QuestUIActionSession, TheShippedPinsNameTheKitsBlockHandle) {
    const json pins = json::parse(std::ifstream(fs::path(TORVEK_BIN_DIR) / std::string(qa::SOURCE_REF)));
    PointerKit k;
    json kit = k.pointer.block_handle_shape();
    int found = 0;
    for (json row : pins["source_shapes"]) {
        if (row["name"] != kit["name"]) continue;
        ++found;
        EXPECT_EQ(row, kit);
    }
    EXPECT_EQ(found, 1);
}

TEST(QuestUIActionSession, OcclusionIsObservedNeverDecided) {
    PointerKit k;
    k.build();
    k.pointer.blockers({{0, 0, 1920, 1080}, {100, 200, 50, 60}}, 1);
    k.pointer.raycaster({640, 360}, {{k.a, 3, 0, 5, {10, 20}}});
    k.publish();
    const json record = k.quest_session()->read_target_occlusion(12, {100, 200, 40, 20}, 0x1000);
    EXPECT_TRUE(record.contains("occluded") && record["occluded"].is_null());
    EXPECT_EQ(record["reason"], qa::OCCLUSION_COMPLETE);
    ASSERT_EQ(record["blockers"].size(), 3u);
    int resolved = 0;
    for (const json& row : record["blockers"]) {
        if (row["resolved"] == true) {
            ++resolved;
            EXPECT_EQ(row["coordinate_space"], qa::BLOCK_COORDINATES);
        } else {
            EXPECT_EQ(row, json({{"type", "ModalRaycastBlockHandle"}, {"namespace", "MM.Client.Framework.UI.Events"}, {"resolved", false}}));
        }
    }
    EXPECT_EQ(resolved, 2);
    EXPECT_EQ(record["raycaster_present"], true);
    const json& raycast = record["last_pointer_raycast"];
    EXPECT_EQ(raycast["position"], json({640.0, 360.0}));
    EXPECT_EQ(raycast["results"], json({{{"game_object", k.a}, {"depth", 3}, {"sorting_layer", 0}, {"sorting_order", 5},
                                          {"screen_position", {10.0, 20.0}}}}));
    EXPECT_EQ(raycast["clearance_at_requested_point"], false);

    const struct {
        const char* name;
        std::function<void(PointerKit&)> change;
        json rect;
        std::string reason;
        std::size_t blockers;  // rows kept
    } cases[] = {
        {"no block handles, no raycaster", [](PointerKit&) {}, {1, 2, 3, 4}, std::string(qa::OCCLUSION_COMPLETE), 0},
        {"a rectangle without area", [](PointerKit&) {}, {1, 2, 0, 4}, std::string(qa::MSG_TARGET_RECT_REQUIRED), 0},
        {"a block rectangle that is not a number",
         [](PointerKit& k) {
             k.pointer.blockers({{0, 0, 10, 10}});
             k.b.u32(k.pointer.block_handles[0] + 24, 0x7FC00000);
         },
         {1, 2, 3, 4}, std::string(qa::MSG_BLOCK_RECT_INVALID), 0},
        {"a raycast position that is not a number",
         [](PointerKit& k) {
             k.pointer.blockers({{0, 0, 10, 10}});
             k.pointer.raycaster({0, 0}, {});
             k.b.u32(k.image.read_u64(k.pointer.raycaster_object + 16) + 20, 0x7FC00000);
         },
         {1, 2, 3, 4}, std::string(qa::MSG_RAYCAST_POSITION_INVALID), 1},
        {"no UI system", [](PointerKit& k) { k.b.u64(k.pointer.system_slot, 0); }, {1, 2, 3, 4}, "Current quest UI object missing: UISystem", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PointerKit kit;
        kit.build();
        c.change(kit);
        kit.publish();
        json observed;
        EXPECT_NO_THROW(observed = kit.quest_session()->read_target_occlusion(12, c.rect, 0x1000));
        EXPECT_TRUE(observed["occluded"].is_null());
        EXPECT_EQ(observed["reason"], c.reason);
        EXPECT_EQ(observed["blockers"].size(), c.blockers);
    }
}

// A member the occlusion read takes as an address that the game declares
// as another kind (here text) ends the read with that
// member's name as its reason; it never escapes as a JSON library error.
TEST(QuestUIActionSession, AnOcclusionMemberThatIsNoReferenceIsNamed) {
    const struct {
        const char* owner;
        const char* member;
        std::function<std::uint64_t(PointerKit&)> object;
    } cases[] = {
        {"UnityUIEventSystem", "raycastBlockHandleContainer", [](PointerKit& k) { return k.image.read_u64(k.pointer.system + 16); }},
        {"RaycastBlockHandleContainer", "handles", [](PointerKit& k) { return k.pointer.container; }},
        {"UnityUIEventSystem", "raycaster", [](PointerKit& k) { return k.image.read_u64(k.pointer.system + 16); }},
        {"UnityUIRaycaster", "dummyPointerEventData", [](PointerKit& k) { return k.pointer.raycaster_object; }},
        {"UnityUIRaycaster", "raycastResults", [](PointerKit& k) { return k.pointer.raycaster_object; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        PointerKit k;
        k.build();
        k.pointer.blockers({{0, 0, 10, 10}});
        k.pointer.raycaster({0, 0}, {});
        const std::uint64_t object = c.object(k);
        const std::uint64_t klass = k.image.read_u64(object);
        k.b.u64(k.b.field_entry(klass, c.member) + 8, k.b.type_record(fixtures::T_STRING, 0));
        k.b.u64(object + static_cast<std::uint64_t>(k.b.offset_of(klass, c.member)), k.b.string("not an address"));
        json shapes = k.pointer.shapes();
        for (json& row : shapes) {
            if (row["name"] != c.owner) continue;
            for (json& f : row["fields"]) {
                if (f["name"] == c.member) f["type"] = {{"type_code", fixtures::T_STRING}};
            }
        }
        k.write_sources(shapes);
        json observed;
        EXPECT_NO_THROW(observed = k.quest_session()->read_target_occlusion(12, {1, 2, 3, 4}, 0x1000));
        EXPECT_TRUE(observed["occluded"].is_null());
        EXPECT_EQ(observed["reason"], std::string(qa::MSG_REFERENCE_MEMBER) + c.member);
    }
}

// The production session of the pointer guard opens the real fixture
// process on the data root it is handed (one opened without one is
// refused before it reads anything), and the guard compares that
// process's start with the frame's before it reads any scene.
TEST(QuestUISessionFactory, TheGuardsDefaultSessionIsTheTypedSessionOnTheRealProcess) {
    UiMapKit k;
    k.write_sources();
    fixtures::FixtureGame game(k.image, k.client.root);
    const std::string started = mini_torvek::Reader(game.pid()).started_at_text();
    EXPECT_EQ(error_text([&] { quest_ui_actions::quest_ui_session_factory()(game.pid()); }), paths::MSG_DATA_ROOT_REQUIRED);
    const auto session = quest_ui_actions::quest_ui_session_factory({}, {nullptr, {}, nullptr, k.dir.path()})(game.pid());
    EXPECT_EQ(session->process_id(), game.pid());
    EXPECT_EQ(session->process_started_at(), started);
    EXPECT_NO_THROW(session->assert_stable());

    json frame = {{"window_signature", "sig"}, {"input_owner", {{"epoch", 3}}}, {"pid", game.pid()}};
    const json binding = {{"window_signature", "sig"}, {"input_epoch", 3}};
    const InputContext context = fixtures::quest_ui::guard_context(game.pid());
    const quest_ui_actions::PointerGuard guard = quest_ui_actions::make_pointer_guard(
        [&frame] { return LatestFrame::of(frame); }, quest_ui_actions::quest_ui_session_factory({}, {nullptr, {}, nullptr, k.dir.path()}));
    for (const auto& [start, message] : std::vector<std::pair<std::string, std::string_view>>{
             {"2001-01-01T00:00:00.000000+00:00", quest_ui_actions::MSG_REUSED_PID},
             {started, quest_ui_actions::MSG_GUARD_TARGET_MISSING},  // opened and proven; the binding names no target
         }) {
        frame["process_started_at"] = start;
        EXPECT_EQ(error_text<std::invalid_argument>([&] { guard(binding, context, "pointer_click"); }), message) << start;
    }
}

// The sessions of one production factory learn the process's classes once
// and read ahead, in one batch, what the one before them read: a later
// session opens on fewer process reads.
TEST(QuestUISessionFactory, ItsSessionsLearnTheClassesOnceAndReadAhead) {
    UiMapKit k;
    k.write_sources();
    const auto factory = quest_ui_actions::quest_ui_session_factory({}, k.sources());
    const auto opening_reads = [&] {
        const std::size_t before = k.fake.read_calls();
        factory(k.image.pid)->assert_stable();
        return k.fake.read_calls() - before;
    };
    const std::size_t first = opening_reads();
    EXPECT_LT(opening_reads(), first);
}

}  // namespace
}  // namespace torvek2
