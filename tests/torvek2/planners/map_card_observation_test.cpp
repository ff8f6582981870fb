// The map quest panel observed from the character: the provider's opt-in,
// ownership and failure answers, the panel and category states, the Arbeit
// card records and their candidates, the probe progress and the guard's
// scene reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/button_control.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_card_click_view.hpp"
#include "torvek2/planners/map_panel_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using nlohmann::json;
namespace mqa = map_quest_accept_observer;
using testing::MapPanelKit;

// A provider over the kit's process that counts the sessions it opens.
struct PanelProviderRun {
    MapPanelKit& kit;
    int opened = 0;
    mqa::MapQuestAcceptObservationProvider provider() {
        return mqa::MapQuestAcceptObservationProvider(kit.image.pid, "session-9", [this](std::uint32_t pid) {
            ++opened;
            return kit.card_session(pid);
        });
    }
    json read(const json& allow = true) { return provider().read(json::object(), kit.snapshot(), kit.frame, allow); }
    json read(const json& snapshot, const json& allow) { return provider().read(json::object(), snapshot, kit.frame, allow); }
};

TEST(MapCardObservation, TheProviderOpensNothingUnlessTheReadIsExplicitlyAllowed) {
    MapPanelKit k;
    PanelProviderRun run{k};
    for (const json& allow : {json(false), json(nullptr), json("true"), json(1), json::array({true})}) {
        const json answer = run.provider().read(json::object(), json::object(), k.frame, allow);
        EXPECT_EQ(answer["ok"], false) << allow;
        EXPECT_EQ(answer["read_attempted"], false) << allow;
        EXPECT_EQ(answer["reason"], mqa::READ_DISABLED) << allow;
        EXPECT_EQ(answer["missing"], json::array()) << allow;
        EXPECT_EQ(answer["game_inputs"], 0);
        EXPECT_EQ(answer["memory_writes"], 0);
        EXPECT_EQ(answer["client_functions_called"], 0);
    }
    // The default is not allowed either.
    EXPECT_EQ(run.provider().read(json::object(), json::object(), k.frame)["reason"], mqa::READ_DISABLED);
    EXPECT_EQ(run.opened, 0);
}

TEST(MapCardObservation, AnOwnedReadCarriesTheRecordWithItsOwnerAndFrame) {
    MapPanelKit k;
    PanelProviderRun run{k};
    const json answer = run.read();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(run.opened, 1);
    EXPECT_EQ(answer["read_attempted"], true);
    EXPECT_EQ(answer["missing"], json::array());
    const json& r = answer["current_map_accept"];
    EXPECT_EQ(r["confirmed"], true);
    EXPECT_EQ(r["source"], mqa::SOURCE);
    EXPECT_EQ(r["source_hash"], mqa::source_hash(k.dir.path()));
    EXPECT_EQ(r["source_revision"], mqa::source_hash(k.dir.path()));
    EXPECT_EQ(r["direct_accept_supported"], false);
    EXPECT_EQ(r["session_id"], "session-9");
    EXPECT_EQ(r["character_id"], k.snapshot()["character_id"]);
    EXPECT_EQ(r["process_started_at"], k.snapshot()["process_started_at"]);
    EXPECT_EQ(r["pid"], k.image.pid);
    EXPECT_EQ(r["frame_id"], "frame-7");
    EXPECT_EQ(r["window_signature"], "sig-7");
    EXPECT_TRUE(r["input_epoch"].is_null());
    EXPECT_EQ(r["pointer_progress"], json::array());
    EXPECT_EQ(r["map_panel_visible"], true);
    EXPECT_EQ(r["ui_pointer"], k.panel_ui);
    EXPECT_EQ(r["current_category"], 2);
    EXPECT_EQ(r["list_active"], true);
    EXPECT_EQ(r["cards"].size(), 6u);
}

TEST(MapCardObservation, ARecordOfAnotherOwnerIsRefusedByTheKeyThatDiffers) {
    MapPanelKit k;
    PanelProviderRun run{k};
    const json owned = k.snapshot();
    const struct {
        const char* key;
        json value;
    } cases[] = {{"character_id", "1234567890124"}, {"character_id", nullptr}, {"process_started_at", "2020-01-01T00:00:00+00:00"},
                 {"process_started_at", nullptr}};
    for (const auto& c : cases) {
        json snapshot = owned;
        if (c.value.is_null()) {
            snapshot.erase(c.key);
        } else {
            snapshot[c.key] = c.value;
        }
        const json answer = run.read(snapshot, true);
        EXPECT_EQ(answer["ok"], false) << c.key;
        EXPECT_EQ(answer["read_attempted"], true);
        const std::string reason = std::string(mqa::READ_UNAVAILABLE) + std::string(mqa::MSG_OWNER_DIFFERS) + c.key;
        EXPECT_EQ(answer["reason"], reason) << c.key;
        EXPECT_EQ(answer["missing"], json::array({reason}));
        EXPECT_FALSE(answer.contains("current_map_accept"));
    }
}

TEST(MapCardObservation, AbsentPanelStatesEndOrEmptyTheRecord) {
    {
        // The panel component not present on the character.
        MapPanelKit k;
        k.present(fixtures::MAP_QUEST_PANEL_PRESENCE, false);
        const json answer = PanelProviderRun{k}.read();
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["reason"], std::string(mqa::READ_UNAVAILABLE) + "current map quest component unavailable: MapQuestPanelUIComponent");
    }
    {
        // A hidden panel: nothing of it is read.
        MapPanelKit k;
        k.cards.byte(k.panel, testing::PANEL_COMPONENT, "showUI", 0);
        const json r = k.observe();
        EXPECT_EQ(r["map_panel_visible"], false);
        for (const char* absent : {"ui_pointer", "current_category", "list_active", "pointer_state", "category_candidate", "scroll_observation"}) {
            EXPECT_FALSE(r.contains(absent)) << absent;
        }
        for (const char* empty : {"cards", "candidates", "unfold_candidates", "scroll_candidates"}) EXPECT_EQ(r[empty], json::array()) << empty;
    }
    {
        // Another main category: the Arbeit tab's step, and no cards.
        MapPanelKit k;
        k.category(1);
        const json r = k.observe();
        EXPECT_EQ(r["current_category"], 1);
        EXPECT_TRUE(r.contains("category_candidate") != r.contains("category_missing"));
        EXPECT_EQ(r["cards"], json::array());
        EXPECT_EQ(r["scroll_candidates"], json::array());
    }
    {
        // The Arbeit list inactive.
        MapPanelKit k;
        k.cards.byte(k.list_component, 27852, "isActive", 0);
        const json r = k.observe();
        EXPECT_EQ(r["list_active"], false);
        EXPECT_EQ(r["cards"], json::array());
        EXPECT_FALSE(r.contains("pointer_state"));
    }
    {
        // The panel UI over another list.
        MapPanelKit k;
        k.cards.ref(k.panel_ui, 25125, "mapQuestPanelListControl", k.cards.object(25123));
        EXPECT_EQ(error_text<MapReadPending>([&] { k.observe(); }), mqa::MSG_PANEL_LIST);
    }
}

TEST(MapCardObservation, AListLayingItselfOutListsEveryCardUnrenderedWithoutCandidates) {
    for (const auto& [data, layout] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        MapPanelKit k;
        k.layout_flags(data, layout);
        const json r = k.observe();
        ASSERT_TRUE(r.contains("transient"));
        EXPECT_EQ(r["transient"]["kind"], "collection_layout_updating");
        EXPECT_EQ(r["transient"]["source"], "current_collection_update_flags");
        EXPECT_EQ(r["transient"]["collection_pointer"], k.l.control);
        EXPECT_EQ(r["transient"]["alignment_pointer"], k.l.alignment);
        EXPECT_EQ(r["transient"]["flags"], json({{"needDataUpdate", data}, {"needLayoutUpdate", layout}}));
        ASSERT_EQ(r["cards"].size(), 6u);
        for (const json& c : r["cards"]) {
            EXPECT_EQ(c["rendered"], false);
            EXPECT_FALSE(c.contains("instantiated"));
        }
        for (const char* empty : {"candidates", "unfold_candidates", "scroll_candidates"}) EXPECT_EQ(r[empty], json::array()) << empty;
        EXPECT_FALSE(r.contains("scroll_observation"));
        EXPECT_FALSE(r.contains("scroll_missing"));
        EXPECT_FALSE(r.contains("pointer_state"));
    }
}

TEST(MapCardObservation, CardRecordsFollowTheListCountingElementsOfOtherClasses) {
    MapPanelKit k;
    // A card data of the base class between the first and second Arbeit
    // cards: not listed, but counted.
    std::vector<std::uint64_t> items = k.datas;
    items.insert(items.begin() + 1, k.cards.object(25161));
    k.list_cards(items);
    const json r = k.observe();
    ASSERT_EQ(r["cards"].size(), 6u);
    EXPECT_EQ(r["cards"][0]["index"], 0);
    EXPECT_EQ(r["cards"][1]["index"], 2);
    EXPECT_EQ(r["cards"][5]["index"], 6);
    const json& membership = r["cards"][0];
    EXPECT_EQ(membership["instance_id"], -5);
    EXPECT_EQ(membership["arbeit_type"], 1);
    EXPECT_EQ(membership["folded"], true);
    EXPECT_EQ(membership["time_over"], true);
    EXPECT_EQ(membership["rendered"], true);
    EXPECT_EQ(membership["instantiated"], true);
    EXPECT_EQ(membership["control_pointer"], k.shown[0].control);
    EXPECT_EQ(membership["wrapper_pointer"], k.shown[0].wrapper);
    EXPECT_EQ(membership["model_pointer"], k.c.elements[0]);
    EXPECT_EQ(membership["root_transform"], k.shown[0].node.rect);
    EXPECT_EQ(membership["element_collection"], k.c.collection);
    // The membership card is never unfolded or pressed, but the wheel may
    // move toward it.
    EXPECT_FALSE(membership.contains("unfold_missing"));
    EXPECT_FALSE(membership.contains("input_missing"));
    EXPECT_EQ(membership["input_ready"], false);
    const json& unrendered = r["cards"][4];
    EXPECT_EQ(unrendered["rendered"], false);
    EXPECT_FALSE(unrendered.contains("control_pointer"));
    EXPECT_EQ(unrendered["accepted"], false);
    EXPECT_EQ(unrendered["cleared"], false);
}

TEST(MapCardObservation, CardsOffScreenRunTheScrollStepAndAFailedGeometryCountsAsOffScreen) {
    {
        MapPanelKit k;
        const json r = k.observe();
        // Cards 3 to 5 lie below the three shown: one notch down each.
        ASSERT_EQ(r["scroll_candidates"].size(), 3u) << r.value("scroll_missing", json()).dump();
        for (const json& c : r["scroll_candidates"]) EXPECT_EQ(c["delta"], 120);
        EXPECT_TRUE(r.contains("scroll_observation"));
        EXPECT_TRUE(r.contains("pointer_state"));
    }
    {
        // Every card rendered: no scroll step.
        MapPanelKit k(3, {0, 1, 2});
        const json r = k.observe();
        EXPECT_FALSE(r.contains("scroll_observation"));
        EXPECT_FALSE(r.contains("scroll_missing"));
        EXPECT_EQ(r["scroll_candidates"], json::array());
    }
    {
        // The last of three cards rendered but disposed: instantiated, not
        // rendered, and the scroll step runs for it.
        MapPanelKit k(3, {0, 1, 2});
        k.cards.ref(k.shown[2].slot, 54163, "virtualObject", k.esc.node(true));
        const json r = k.observe();
        const json& c = r["cards"][2];
        EXPECT_EQ(c["instantiated"], true);
        EXPECT_EQ(c["rendered"], false);
        EXPECT_EQ(c["geometry_missing"], mqa::MSG_CARD_DISPOSED);
        EXPECT_EQ(c["control_pointer"], k.shown[2].control);
        EXPECT_TRUE(r.contains("scroll_observation") || r.contains("scroll_missing"));
    }
}

// A frame whose client rectangle is not four numbers is the named gap of
// each card's geometry step, and the cards are still listed; a safe
// rectangle of another kind is the whole client.
TEST(MapCardObservation, AFrameWithoutAClientRectangleIsEachCardsNamedGap) {
    const struct {
        const char* name;
        std::function<void(json& frame)> edit;
        bool client;
    } cases[] = {
        {"no client rectangle", [](json& f) { f.erase("physical_client_rect"); }, false},
        {"a client rectangle that is a text", [](json& f) { f["physical_client_rect"] = "0,0,1920,1080"; }, false},
        {"a client rectangle of three numbers", [](json& f) { f["physical_client_rect"] = {0, 0, 1920}; }, false},
        {"a client rectangle holding a text", [](json& f) { f["physical_client_rect"][2] = "1920"; }, false},
        {"a safe rectangle that is a text", [](json& f) { f["current_context"]["safe_rect"] = "all"; }, true},
        {"a safe rectangle holding a list", [](json& f) { f["current_context"]["safe_rect"][3] = {1080}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        c.edit(k.frame);
        const json r = k.observe();
        ASSERT_EQ(r["cards"].size(), 6u) << r.dump();
        for (const std::size_t i : {0u, 1u, 2u}) {
            const json& card = r["cards"][i];
            EXPECT_EQ(card["rendered"], c.client) << i;
            if (c.client) {
                EXPECT_FALSE(card.contains("geometry_missing")) << i;
            } else {
                EXPECT_EQ(card["geometry_missing"], mqa::MSG_FRAME_CLIENT_RECT) << i;
            }
        }
    }
}

TEST(MapCardObservation, OnlyPressableRenderedCardsTryTheirUnfoldOrProgressStep) {
    MapPanelKit k(6, {0, 1, 2, 3, 4, 5});
    // Card 1 folded and open; card 2 unfolded; 3 accepted, 4 auto-playing,
    // 5 cleared (all folded).
    k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
    k.cards.wrapped(k.datas[3], 25161, "IsAccepted", 1);
    k.cards.wrapped(k.datas[4], 25161, "IsAutoPlaying", 1);
    k.cards.byte(k.datas[5], 25158, "IsCleared", 1);
    k.with_click_views = false;
    const json r = k.observe();
    // The unfold step of card 1 needs the wiring's click view, which this
    // session has not: the step's own failure, the card kept.
    EXPECT_EQ(r["cards"][1]["unfold_missing"], mqa::MSG_CLICK_VIEW_UNAVAILABLE);
    EXPECT_EQ(r["cards"][1]["input_ready"], false);
    EXPECT_FALSE(r["cards"][1].contains("input_missing"));
    EXPECT_TRUE(r["cards"][2].contains("input_missing"));
    EXPECT_FALSE(r["cards"][2].contains("unfold_missing"));
    for (const std::size_t i : {0u, 3u, 4u, 5u}) {
        EXPECT_FALSE(r["cards"][i].contains("unfold_missing")) << i;
        EXPECT_FALSE(r["cards"][i].contains("input_missing")) << i;
    }
}

TEST(MapCardObservation, AFoldedCardIsUnfoldedThroughItsOwnBackgroundRegistration) {
    {
        MapPanelKit k;
        k.register_clicks({{1, 0}});
        const json r = k.observe();
        ASSERT_EQ(r["unfold_candidates"].size(), 1u) << r["cards"][1].dump();
        const json& c = r["unfold_candidates"][0];
        EXPECT_EQ(c["target_id"], "map_quest_card.unfold");
        EXPECT_EQ(c["event_kind"], "registered-background-fold");
        EXPECT_EQ(c["index"], 1);
        EXPECT_EQ(c["control_pointer"], k.shown[1].control);
        EXPECT_EQ(c["root_object_pointer"], k.shown[1].slot);
        EXPECT_EQ(c["handler_pointer"], k.clicks[0].handler);
        EXPECT_EQ(c["model_event_id"], k.clicks[0].callback);
        EXPECT_EQ(c["callback"]["target"], k.shown[1].control);
        EXPECT_EQ(c["registration"]["spot_pointer"], k.clicks[0].spot);
        EXPECT_EQ(c["rect_client"], json({100, 200, 400, 100}));
        EXPECT_EQ(r["cards"][1]["input_ready"], false);
        EXPECT_FALSE(r["cards"][1].contains("unfold_missing"));
        EXPECT_TRUE(r.contains("pointer_state"));
    }
    {
        // A background calling back another card's control, a fold already
        // under way, no registration: no unfold, the reason kept.
        MapPanelKit k;
        k.register_clicks({{1, k.shown[2].control}});
        EXPECT_EQ(k.observe()["cards"][1]["unfold_missing"], mqa::MSG_BACKGROUND_CALLBACK);
        k.cards.wrapped(k.datas[1], 25161, "NeedChangeFoldState", 1);
        EXPECT_EQ(k.observe()["cards"][1]["unfold_missing"], mqa::MSG_FOLD_PENDING);
    }
    {
        MapPanelKit k;
        k.register_clicks({{2, 0}});
        EXPECT_EQ(k.observe()["cards"][1]["unfold_missing"], map_card_click::MSG_NOT_UNIQUE);
    }
}

TEST(MapCardObservation, AnUnfoldedCardOffersTheGamesOwnProgressButtonCutToTheCard) {
    // Card 2 lies at (100, 300, 400, 100); one button inside it, one
    // reaching past its right edge.
    const struct {
        const char* name;
        std::array<float, 4> at;
        json rect;
    } cases[] = {{"inside the card", {380, 330, 100, 40}, {380, 330, 100, 40}}, {"past its edge", {450, 330, 100, 40}, {450, 330, 50, 40}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
        const MapPanelKit::ProgressButton p = k.progress(2, c.at);
        const json r = k.observe();
        ASSERT_EQ(r["candidates"].size(), 1u) << r["cards"][2].dump();
        const json& candidate = r["candidates"][0];
        EXPECT_EQ(candidate["target_id"], mqa::AUTOPLAY_TARGET);
        EXPECT_EQ(candidate["event_kind"], "native-selection-action");
        EXPECT_EQ(candidate["index"], 2);
        EXPECT_EQ(candidate["button_pointer"], p.button);
        EXPECT_EQ(candidate["model_event_id"], p.action);
        EXPECT_EQ(candidate["callback"]["target"], k.shown[2].control);
        EXPECT_EQ(candidate["ui_pointer"], k.panel_ui);
        EXPECT_EQ(candidate["rect_client"], c.rect);
        EXPECT_EQ(r["cards"][2]["input_ready"], true);
        EXPECT_FALSE(r["cards"][2].contains("input_missing"));
        EXPECT_EQ(r["unfold_candidates"], json::array());
        EXPECT_TRUE(r.contains("pointer_state"));
    }
}

TEST(MapCardObservation, AProgressButtonNotWhollyTheCardsOwnGivesNoAutoplay) {
    const struct {
        const char* name;
        std::function<void(MapPanelKit&, const MapPanelKit::ProgressButton&)> change;
        std::string_view missing;
        std::array<float, 4> at = {380, 330, 100, 40};
    } cases[] = {
        {"not interactable", [](MapPanelKit& k, const auto& p) { k.b.u8(p.button + fixtures::BUTTON_INTERACTABLE_AT, 0); }, mqa::MSG_PROGRESS_DISABLED},
        {"not enabled", [](MapPanelKit& k, const auto& p) { k.b.u8(p.button + fixtures::BUTTON_ENABLED_AT, 0); }, mqa::MSG_PROGRESS_DISABLED},
        {"a second click handler",
         [](MapPanelKit& k, const auto& p) { k.cards.ref(p.selection, 51195, "<OnClick>k__BackingField", k.esc.delegate(k.shown[2].control, k.b.base())); },
         mqa::MSG_PROGRESS_HANDLERS},
        {"calling another card back", [](MapPanelKit& k, const auto& p) { k.b.u64(p.action + 32, k.shown[1].control); }, mqa::MSG_PROGRESS_CALLBACK},
        {"below its card", [](MapPanelKit&, const auto&) {}, mqa::MSG_PROGRESS_CLIPPED, {380, 420, 100, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
        c.change(k, k.progress(2, c.at));
        const json r = k.observe();
        EXPECT_EQ(r["candidates"], json::array());
        EXPECT_EQ(r["cards"][2]["input_missing"], c.missing);
        EXPECT_EQ(r["cards"][2]["input_ready"], false);
    }
}

TEST(MapCardObservation, AnotherMainCategoryOffersTheArbeitTab) {
    MapPanelKit k;
    k.category(1);
    const json r = k.observe();
    ASSERT_TRUE(r.contains("category_candidate")) << r.value("category_missing", json()).dump();
    EXPECT_FALSE(r.contains("category_missing"));
    const json& c = r["category_candidate"];
    EXPECT_EQ(c["target_id"], mqa::CATEGORY_TARGET);
    EXPECT_EQ(c["event_kind"], "native-radio-selection");
    EXPECT_EQ(c["index"], 2);
    EXPECT_EQ(c["button_pointer"], k.tabs.buttons[1]);
    EXPECT_EQ(c["model_event_id"], k.tabs.action);
    EXPECT_EQ(c["callback"]["target"], k.tabs.control);
    EXPECT_EQ(c["rect_client"], json({300, 40, 180, 50}));
    EXPECT_EQ(r["cards"], json::array());
    EXPECT_TRUE(r.contains("pointer_state"));
}

TEST(MapCardObservation, AnArbeitTabThatCannotBeChosenRecordsWhy) {
    const struct {
        const char* name;
        std::function<void(MapPanelKit&)> change;
        std::string_view missing;
    } cases[] = {
        {"main categories inactive", [](MapPanelKit& k) { k.cards.byte(k.tabs.data, 7273, "IsMainCategoryActive", 0); }, mqa::MSG_CATEGORY_HIDDEN},
        {"the Arbeit category locked",
         [](MapPanelKit& k) { k.cards.ref(k.tabs.data, 7273, "MainCategoryUnlockData", k.cards.category_flags({{1, true}, {2, false}})); },
         mqa::MSG_CATEGORY_HIDDEN},
        {"the Arbeit category not shown",
         [](MapPanelKit& k) { k.cards.ref(k.tabs.data, 7273, "MainCategoryVisible", k.cards.category_flags({{1, true}, {2, false}})); },
         mqa::MSG_CATEGORY_HIDDEN},
        {"the Arbeit category's visibility listed twice",
         [](MapPanelKit& k) { k.cards.ref(k.tabs.data, 7273, "MainCategoryVisible", k.cards.category_flags({{2, true}, {2, true}})); },
         mqa::MSG_CATEGORY_NOT_UNIQUE},
        {"the Arbeit category's visibility missing",
         [](MapPanelKit& k) { k.cards.ref(k.tabs.data, 7273, "MainCategoryVisible", k.cards.category_flags({{1, true}})); },
         mqa::MSG_CATEGORY_NOT_UNIQUE},
        {"two Arbeit slots", [](MapPanelKit& k) { k.cards.i32(k.tabs.mains[0], 9064, "<Type>k__BackingField", 2); }, mqa::MSG_CATEGORY_SLOT},
        {"the group calling another control back", [](MapPanelKit& k) { k.b.u64(k.tabs.action + 32, k.cards.object(25119)); },
         mqa::MSG_CATEGORY_CALLBACK},
        {"the tab pressed through another tab's selection",
         [](MapPanelKit& k) { k.b.u64(k.tabs.buttons[1] + fixtures::BUTTON_SELECTION_AT, k.tabs.selections[0]); }, mqa::MSG_CATEGORY_OWNER},
        {"the tab not interactable", [](MapPanelKit& k) { k.b.u8(k.tabs.buttons[1] + fixtures::BUTTON_INTERACTABLE_AT, 0); },
         mqa::MSG_CATEGORY_DISABLED},
        {"no tab on the Arbeit slot", [](MapPanelKit& k) { k.b.u64(k.tabs.buttons[1] + fixtures::BUTTON_ROOT_OBJECT_AT, k.tabs.button_slots[0]); },
         mqa::MSG_CATEGORY_BUTTON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        k.category(1);
        c.change(k);
        const json r = k.observe();
        EXPECT_FALSE(r.contains("category_candidate"));
        EXPECT_EQ(r["category_missing"], c.missing);
    }
}

TEST(MapCardObservation, TwoCardsOfOneQuestInstanceEndTheRead) {
    MapPanelKit k;
    k.b.u64(k.cards.member(k.datas[4], 25158, "QuestInstanceId"), 102);
    const json answer = PanelProviderRun{k}.read();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["reason"], std::string(mqa::READ_UNAVAILABLE) + std::string(mqa::MSG_DUPLICATE_INSTANCES));
}

TEST(MapCardObservation, AHotPatchedPinnedMethodEndsTheRead) {
    MapPanelKit k;
    const std::uint64_t table = k.image.read_u64(k.b.static_data(k.character.wrapper_class));
    k.b.u64(k.b.element(table, 2), k.cards.object(25161));
    const json answer = PanelProviderRun{k}.read();
    EXPECT_EQ(answer["reason"], std::string(mqa::READ_UNAVAILABLE) + std::string(mqa::MSG_PATCHED));
}

TEST(MapCardObservation, OneObservationReadsTheSameOnTheFixtureGameProcess) {
    const struct {
        const char* name;
        std::function<void(MapPanelKit&)> setup;
        const char* offered;  // the record's member holding what may be pressed
    } cases[] = {
        {"the Arbeit list with an unfolded card", [](MapPanelKit& k) {
             k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
             k.progress(2, {380, 330, 100, 40});
         }, "candidates"},
        {"another main category", [](MapPanelKit& k) { k.category(1); }, "category_candidate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        c.setup(k);
        json in_memory = k.observe();
        fixtures::FixtureGame game(k.image, k.client.root);
        auto session = std::make_unique<mqa::MapQuestCardSession>(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                                  mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr, k.dir.path()});
        session->set_list_scroll_views(map_scroll::list_scroll_views());
        session->set_click_views(map_card_click::click_views());
        json live = session->observe_current(k.frame);
        ASSERT_TRUE(live.contains(c.offered));
        EXPECT_FALSE(live[c.offered].empty());
        // Everything but the process and the times of the reads.
        for (json* r : {&live, &in_memory}) {
            for (const char* key : {"observed_at", "pid", "process_started_at", "pointer_state"}) r->erase(key);
            for (json& candidate : (*r)["scroll_candidates"]) candidate["native_geometry_proof"].erase("observed_at");
            for (json& candidate : (*r)["candidates"]) {
                candidate.erase("observed_at");
                candidate["native_geometry_proof"].erase("observed_at");
            }
            if (r->contains("category_candidate")) {
                (*r)["category_candidate"].erase("observed_at");
                (*r)["category_candidate"]["native_geometry_proof"].erase("observed_at");
            }
        }
        EXPECT_EQ(live, in_memory);
    }
}

// ---- probe progress ----

// A record with one scroll candidate of card 104 and the frame of a probe
// sent for it that the game's pointer cache has not shown yet.
struct PanelProbeCase {
    // The producer revision is that of the shipped quest UI sources.
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    json scope = {{"quest_id", 55}, {"instance_id", 104}, {"session_id", "session-9"}, {"character_id", "77"},
                  {"process_started_at", "2026-12-16T02:00:00+00:00"}};
    json candidate = {{"target_id", "map_quest_card.scroll"},
                      {"index", 4},
                      {"ui_pointer", 4096},
                      {"window_id", 4096},
                      {"control_pointer", 8192},
                      {"root_object_pointer", 8200},
                      {"handler_pointer", 8208},
                      {"target_native_game_object", 8216},
                      {"model_event_id", 0},
                      {"window_kind", "MapQuestPanelUI"},
                      {"event_kind", "registered-scroll-handler"},
                      {"rect_client", {100, 100, 400, 500}},
                      {"delta", 120},
                      {"model_index", 4},
                      {"scroll_observation", {{"digest", "d"}}},
                      {"registration", {{"spot", 1}}},
                      {"native_geometry_proof",
                       {{"confirmed", true},
                        {"transform_verified", true},
                        {"active_hierarchy_verified", true},
                        {"source_revision_verified", true},
                        {"frame_id", "frame-7"},
                        {"window_signature", "sig-7"}}}};
    json record;
    json frame;
    json cache = {{"handle", 1}, {"cache_pointer", 7777}, {"position", {300, 700}}, {"update_time", 5.0}};

    PanelProbeCase() {
        record = {{"source_hash", "h"},
                  {"session_id", "session-9"},
                  {"character_id", "77"},
                  {"process_started_at", "2026-12-16T02:00:00+00:00"},
                  {"cards", {{{"instance_id", 104}, {"index", 4}}}},
                  {"candidates", json::array()},
                  {"unfold_candidates", json::array()},
                  {"scroll_candidates", {candidate}},
                  {"pointer_state", {{"source", "s"}, {"observed_at", "2026-12-16T03:00:03+00:00"}, {"caches", {cache}}}}};
        json typed = record;
        typed["target_id"] = candidate["target_id"];
        typed["ui_type"] = "MapQuestPanelUI";
        typed["pointer_semantics"] = mqa::pointer_semantics(candidate, scope, "scroll");
        const json context = {{"scene_signature", quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, typed)},
                              {"input_epoch", 3},
                              {"window_signature", "sig-7"},
                              {"source_revision", quest_ui_actions::detail::producer_revision(TORVEK_BIN_DIR, record)},
                              {"map_quest_card_scope", scope},
                              {"pointer_handle", 1},
                              {"pointer_cache", 7777},
                              {"point_screen", {300, 680}},
                              {"before_position", {300, 700}},
                              {"before_update_time", 4.0},
                              {"before_results_hash", quest_ui_actions::detail::digest(cache)}};
        frame = {{"frame_id", "frame-7"},
                 {"window_signature", "sig-7"},
                 {"captured_at", "2026-12-16T03:00:03+00:00"},
                 {"session_id", "session-9"},
                 {"character_id", "77"},
                 {"process_started_at", "2026-12-16T02:00:00+00:00"},
                 {"input_owner", {{"epoch", 3}, {"continuous", true}, {"observed_at", "2026-12-16T03:00:03+00:00"}}},
                 {"pointer_probe_receipt",
                  {{"status", "sent_unconfirmed"},
                   {"operation_id", "op-1"},
                   {"dispatch_finished_at", "2026-12-16T03:00:02+00:00"},
                   {"command", {{"probe_context", context}}}}}};
    }
};

// The record without the process and the times of its reads.
json timeless(json r) {
    for (const char* key : {"observed_at", "pid", "process_started_at", "pointer_state"}) r.erase(key);
    for (const char* list : {"candidates", "unfold_candidates", "scroll_candidates"}) {
        for (json& candidate : r[list]) {
            candidate.erase("observed_at");
            candidate["native_geometry_proof"].erase("observed_at");
        }
    }
    return r;
}

TEST(MapCardObservation, SessionsReadingAheadRecordWhatAFreshSessionReadsInAFewBatchedReads) {
    MapPanelKit k;
    k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
    k.progress(2, {380, 330, 100, 40});
    const mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), &k.fake);
    const auto plans = std::make_shared<mini_torvek::ReadPlans>();
    // An observation on a session of the factory, and the process reads it made.
    const auto ahead = [&] {
        const std::size_t before = k.fake.read_calls();
        json record;
        {
            auto session = std::make_unique<mqa::MapQuestCardSession>(k.image.pid, std::stop_token{}, readers, k.sources());
            session->set_list_scroll_views(map_scroll::list_scroll_views());
            session->set_click_views(map_card_click::click_views());
            session->plan_reads(plans);
            record = session->observe_current(k.frame);
        }
        return std::make_pair(timeless(record), k.fake.read_calls() - before);
    };
    const auto [first, first_calls] = ahead();
    ASSERT_FALSE(first["candidates"].empty());
    EXPECT_EQ(first, timeless(k.observe()));
    // The next session reads what the first read in one batch.
    const auto [second, second_calls] = ahead();
    EXPECT_EQ(second, first);
    EXPECT_LT(second_calls * 10, first_calls) << second_calls << " of " << first_calls;
    // A card folded since: the batch holds the game's state now.
    k.cards.wrapped(k.datas[2], 25161, "IsFold", 1);
    const json fresh = timeless(k.observe());
    ASSERT_EQ(fresh["cards"][2]["folded"], true);
    EXPECT_EQ(ahead().first, fresh);
}

TEST(MapCardObservation, AProbeTheGameHasNotShownYetIsReportedOnceForItsCandidate) {
    PanelProbeCase p;
    const json progress = mqa::pending_probe_observations(TORVEK_BIN_DIR, p.record, p.frame);
    ASSERT_EQ(progress.size(), 1u) << progress.dump();
    EXPECT_EQ(progress[0]["kind"], "pointer_probe_cache_pending");
    EXPECT_EQ(progress[0]["stage"], "scroll");
    EXPECT_EQ(progress[0]["operation_id"], "op-1");
    EXPECT_EQ(progress[0]["input_epoch"], 3);
    EXPECT_EQ(progress[0]["offer_scope"], p.scope);
    EXPECT_EQ(progress[0]["pointer_handle"], 1);
    EXPECT_EQ(progress[0]["pointer_cache"], 7777);
    EXPECT_EQ(progress[0]["observed_at"], "2026-12-16T03:00:03+00:00");
}

TEST(MapCardObservation, NoProgressRecordWithoutEveryPieceOfTheProbesEvidence) {
    struct Change {
        const char* why;
        std::function<void(PanelProbeCase&)> apply;
    };
    const std::vector<Change> changes = {
        {"the game shows the probe", [](PanelProbeCase& p) {
             json& c = p.record["pointer_state"]["caches"][0];
             c["position"] = {300, 680};
             c["update_time"] = 6.0;
         }},
        {"no receipt", [](PanelProbeCase& p) { p.frame.erase("pointer_probe_receipt"); }},
        {"a confirmed receipt", [](PanelProbeCase& p) { p.frame["pointer_probe_receipt"]["status"] = "confirmed"; }},
        {"an interrupted owner", [](PanelProbeCase& p) { p.frame["input_owner"]["continuous"] = false; }},
        {"a stale owner", [](PanelProbeCase& p) { p.frame["input_owner"]["observed_at"] = "2026-12-16T02:59:50+00:00"; }},
        {"another epoch", [](PanelProbeCase& p) { p.frame["input_owner"]["epoch"] = 4; }},
        {"another window", [](PanelProbeCase& p) { p.frame["window_signature"] = "sig-8"; }},
        {"another character on the frame", [](PanelProbeCase& p) { p.frame["character_id"] = "78"; }},
        {"the pointer read before the dispatch ended",
         [](PanelProbeCase& p) { p.frame["pointer_probe_receipt"]["dispatch_finished_at"] = "2026-12-16T03:00:03+00:00"; }},
        {"two caches", [](PanelProbeCase& p) { p.record["pointer_state"]["caches"].push_back(p.cache); }},
        {"another cache", [](PanelProbeCase& p) { p.record["pointer_state"]["caches"][0]["cache_pointer"] = 7778; }},
        {"another card", [](PanelProbeCase& p) { p.record["cards"][0]["instance_id"] = 105; }},
        {"a changed delta", [](PanelProbeCase& p) { p.record["scroll_candidates"][0]["delta"] = -120; }},
        {"a changed observation", [](PanelProbeCase& p) { p.record["scroll_candidates"][0]["scroll_observation"]["digest"] = "e"; }},
        {"geometry of another frame", [](PanelProbeCase& p) { p.record["scroll_candidates"][0]["native_geometry_proof"]["frame_id"] = "frame-6"; }},
        // Members of another kind than the evidence takes.
        {"a dispatch end that is a number", [](PanelProbeCase& p) { p.frame["pointer_probe_receipt"]["dispatch_finished_at"] = 2; }},
        {"a receipt command that is a text", [](PanelProbeCase& p) { p.frame["pointer_probe_receipt"]["command"] = "probe"; }},
        {"an owner that is a text", [](PanelProbeCase& p) { p.frame["input_owner"] = "continuous"; }},
        {"a pointer state stamp that is a number", [](PanelProbeCase& p) { p.record["pointer_state"]["observed_at"] = 3; }},
        {"a cache that is a number", [](PanelProbeCase& p) { p.record["pointer_state"]["caches"][0] = 7777; }},
        {"a card that is a number", [](PanelProbeCase& p) { p.record["cards"][0] = 104; }},
        {"a candidate that is a text", [](PanelProbeCase& p) { p.record["scroll_candidates"][0] = "map_quest_card.scroll"; }},
        {"a proof flag that is a number",
         [](PanelProbeCase& p) { p.record["scroll_candidates"][0]["native_geometry_proof"]["confirmed"] = 1; }},
        {"a scroll candidate without its notch", [](PanelProbeCase& p) { p.record["scroll_candidates"][0].erase("delta"); }},
    };
    for (const Change& change : changes) {
        PanelProbeCase p;
        change.apply(p);
        EXPECT_EQ(mqa::pending_probe_observations(TORVEK_BIN_DIR, p.record, p.frame), json::array()) << change.why;
    }
}

// A candidate of another form beside the probe's own costs only itself: the
// probe's progress is still reported.
TEST(MapCardObservation, AMalformedCandidateBesideTheProbesOwnHidesNoProgress) {
    const std::vector<std::pair<const char*, std::function<void(PanelProbeCase&)>>> siblings = {
        {"a candidate that is a text", [](PanelProbeCase& p) { p.record["candidates"].push_back("map_quest_card.autoplay"); }},
        {"a proof flag that is a number",
         [](PanelProbeCase& p) {
             json other = p.candidate;
             other["target_id"] = "map_quest_card.autoplay";
             other["native_geometry_proof"]["transform_verified"] = "yes";
             p.record["candidates"].push_back(other);
         }},
        {"a category candidate that is a list", [](PanelProbeCase& p) { p.record["category_candidate"] = json::array({1}); }},
    };
    for (const auto& [why, apply] : siblings) {
        PanelProbeCase p;
        apply(p);
        const json progress = mqa::pending_probe_observations(TORVEK_BIN_DIR, p.record, p.frame);
        ASSERT_EQ(progress.size(), 1u) << why << progress.dump();
        EXPECT_EQ(progress[0]["stage"], "scroll") << why;
    }
}

// ---- the guard's scene reader ----

json card_binding(const json& target, std::int64_t instance, const json& snapshot) {
    return {{"target_id", target},
            {"source_guard_kind", "map_quest_card"},
            {"map_quest_card_scope",
             {{"quest_id", 55},
              {"instance_id", instance},
              {"session_id", "session-9"},
              {"character_id", snapshot["character_id"]},
              {"process_started_at", snapshot["process_started_at"]}}}};
}

// The guard's scene reader on a fresh map card session of the kit's process.
PointerScene map_card_scene_read(MapPanelKit& k, const json& binding) {
    auto session = mqa::map_quest_card_scene_sessions([&](std::uint32_t pid) { return k.card_session(pid); })(k.image.pid);
    return mqa::map_quest_card_scene_reader(*session, binding, k.frame);
}

TEST(MapCardObservation, TheSceneReaderReturnsTheBoundCandidateReadAgainOrRefuses) {
    MapPanelKit k;
    const json snapshot = k.snapshot();
    const auto scene = [&](const json& binding) { return map_card_scene_read(k, binding); };
    // A card below the list: its one notch, with the semantics the wheel
    // binds.
    const auto [candidate, record] = scene(card_binding("map_quest_card.scroll", 104, snapshot));
    EXPECT_EQ((*candidate)["target_id"], "map_quest_card.scroll");
    EXPECT_EQ((*candidate)["index"], 4);
    EXPECT_EQ((*record)["ui_type"], "MapQuestPanelUI");
    EXPECT_EQ((*record)["pointer_semantics"]["action_kind"], "pointer_scroll");
    EXPECT_EQ((*record)["pointer_semantics"]["delta"], (*candidate)["delta"]);
    EXPECT_EQ((*record)["pointer_semantics"]["stage"], "scroll");
    // Read twice, an unchanged card gives the same scene.
    const auto [again, again_record] = scene(card_binding("map_quest_card.scroll", 104, snapshot));
    EXPECT_EQ(quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, again, again_record), quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, record));
    // The Arbeit tab while the Arbeit category is selected.
    EXPECT_EQ(error_text<MapReadPending>([&] { scene(card_binding("map_quest_card.category.arbeit", 104, snapshot)); }), mqa::MSG_TAB_GONE);
    // A card shown on screen has no notch; a card not in the list none at all.
    EXPECT_EQ(error_text<MapReadPending>([&] { scene(card_binding("map_quest_card.scroll", 101, snapshot)); }), mqa::MSG_CONTROL_GONE);
    EXPECT_EQ(error_text<MapReadPending>([&] { scene(card_binding("map_quest_card.scroll", 999, snapshot)); }), mqa::MSG_CARD_NOT_UNIQUE);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { scene(card_binding("map_quest_card.accept", 104, snapshot)); }),
              mqa::MSG_ROLE_UNSUPPORTED);
    json other = snapshot;
    other["character_id"] = "1";
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { scene(card_binding("map_quest_card.scroll", 104, other)); }),
              mqa::MSG_GUARD_OCCURRENCE);
}

TEST(MapCardObservation, TheSceneReaderRefusesAnUnfoldWhoseCallbackNoLongerOwnsTheCard) {
    MapPanelKit k;
    k.register_clicks({{1, 0}});
    const json snapshot = k.snapshot();
    const auto scene = [&] { return map_card_scene_read(k, card_binding("map_quest_card.unfold", 101, snapshot)); };
    const auto [candidate, record] = scene();
    EXPECT_EQ((*candidate)["target_id"], "map_quest_card.unfold");
    EXPECT_EQ((*record)["pointer_semantics"], json({{"action_kind", "pointer_click"},
                                                 {"map_quest_card_scope", card_binding("map_quest_card.unfold", 101, snapshot)["map_quest_card_scope"]},
                                                 {"stage", "unfold"}}));
    // The background now calls another card back: no unfold of this card.
    k.b.u64(k.clicks[0].callback + 32, k.shown[2].control);
    EXPECT_EQ(error_text<MapReadPending>([&] { scene(); }), mqa::MSG_CONTROL_GONE);
}

TEST(MapCardObservation, TheSceneReaderReadsTheArbeitTabAndAProgressButtonAgain) {
    {
        MapPanelKit k;
        k.category(1);
        const json snapshot = k.snapshot();
        const auto scene = [&] { return map_card_scene_read(k, card_binding(mqa::CATEGORY_TARGET, 0, snapshot)); };
        const auto [candidate, record] = scene();
        EXPECT_EQ((*candidate)["button_pointer"], k.tabs.buttons[1]);
        EXPECT_EQ((*record)["pointer_semantics"]["stage"], "category");
        EXPECT_EQ((*record)["pointer_semantics"]["action_kind"], "pointer_click");
        k.b.u8(k.tabs.buttons[1] + fixtures::BUTTON_ENABLED_AT, 0);
        EXPECT_EQ(error_text<MapReadPending>([&] { scene(); }), mqa::MSG_TAB_GONE);
    }
    {
        MapPanelKit k;
        k.cards.wrapped(k.datas[2], 25161, "IsFold", 0);
        const MapPanelKit::ProgressButton p = k.progress(2, {380, 330, 100, 40});
        const json snapshot = k.snapshot();
        const auto scene = [&] { return map_card_scene_read(k, card_binding(mqa::AUTOPLAY_TARGET, 102, snapshot)); };
        const auto [candidate, record] = scene();
        EXPECT_EQ((*candidate)["button_pointer"], p.button);
        EXPECT_EQ((*record)["pointer_semantics"]["stage"], "autoplay");
        // The card now auto-plays: its button is no longer offered.
        k.cards.wrapped(k.datas[2], 25161, "IsAutoPlaying", 1);
        EXPECT_EQ(error_text<MapReadPending>([&] { scene(); }), mqa::MSG_CONTROL_GONE);
    }
}

TEST(MapCardObservation, TheNotchsRectangleModelIndexAndRegistrationEachChangeTheScene) {
    // One notch toward card 4, read twice with one thing changed between:
    // the bound value it lives in differs, and so does the scene.
    const struct {
        const char* name;
        std::function<void(MapPanelKit&)> change;
        const char* key;
    } cases[] = {
        {"the list's visible area cut by the safe area", [](MapPanelKit& k) { k.frame["current_context"]["safe_rect"] = {0, 150, 1920, 1080}; },
         "rect_client"},
        {"card 4 moved after card 5 in the model",
         [](MapPanelKit& k) {
             // Links: 3 -> 5 -> 4, and the layout entries in the new order.
             const std::vector<std::uint64_t>& e = k.c.entries;
             k.b.u64(e[3] + 24, k.c.elements[5]);
             k.b.u64(e[5] + 16, k.c.elements[3]);
             k.b.u64(e[5] + 24, k.c.elements[4]);
             k.b.u64(e[4] + 16, k.c.elements[5]);
             k.b.u64(e[4] + 24, 0);
             k.cards.ref(k.c.list, 51038, "tail", k.c.elements[4]);
             std::vector<std::uint64_t> rows;
             for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 4u}) {
                 rows.push_back(k.cards.object(51108));
                 k.cards.ref(rows.back(), 51108, "LayoutElement", k.l.elements[i]);
             }
             k.cards.ref(k.l.accessor, 51109, "entries", k.b.list(k.cards.klass(51108), rows));
         },
         "model_index"},
        {"the list's wheel registered through a new spot",
         [](MapPanelKit& k) {
             const std::uint64_t spot = k.sb->object("ScrollUIEventSpot");
             k.b.u64(spot + 16, k.image.read_u64(k.list.spot + 16));
             k.b.u64(spot + 24, k.image.read_u64(k.list.spot + 24));
             k.register_lists({{k.list.list.managed_game_object, spot}});
         },
         "registration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        const json snapshot = k.snapshot();
        const auto read = [&] { return map_card_scene_read(k, card_binding("map_quest_card.scroll", 104, snapshot)); };
        const auto [before, before_record] = read();
        c.change(k);
        const auto [after, after_record] = read();
        EXPECT_NE((*after)[c.key], (*before)[c.key]);
        EXPECT_EQ((*after)["delta"], (*before)["delta"]);
        EXPECT_NE(quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, after, after_record), quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, before, before_record));
    }
}

TEST(MapCardObservation, TheSceneChangesWithTheNotchsObservation) {
    // The guard binds a notch toward card 4 on one read and re-reads it
    // before the input: what the notch moves, or where it turns, changes the
    // scene; an unchanged list does not.
    const struct {
        const char* name;
        std::function<void(MapPanelKit&)> change;
        bool changed;
        json delta;  // the notch's delta after the change
    } cases[] = {
        {"nothing changed", [](MapPanelKit&) {}, false, 120},
        {"a card's laid-out height", [](MapPanelKit& k) { k.b.f32(k.cards.member(k.l.elements[3], 51106, "size") + 4, 120.0f); }, true, 120},
        {"the target laid out above the shown cards", [](MapPanelKit& k) { k.b.f32(k.cards.member(k.l.elements[4], 51106, "position") + 4, 300.0f); },
         true, -120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapPanelKit k;
        const json snapshot = k.snapshot();
        const auto read = [&] { return map_card_scene_read(k, card_binding("map_quest_card.scroll", 104, snapshot)); };
        const auto [before, before_record] = read();
        c.change(k);
        const auto [after, after_record] = read();
        EXPECT_EQ((*after)["delta"], c.delta);
        EXPECT_EQ((*after_record)["pointer_semantics"]["delta"], c.delta);
        EXPECT_EQ(quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, after, after_record) != quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, before, before_record),
                  c.changed);
    }
}

}  // namespace
}  // namespace torvek2
