// The map card list on screen: a card's geometry on its list's viewport and
// the scroll step, one wheel notch toward each card off the span of the
// cards the list shows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_list_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
namespace mqa = map_quest_accept_observer;
using RenderedCard = testing::MapListKit::RenderedCard;
using Shown = std::vector<std::size_t>;

// Six cards laid out down the list 100 units apart; those listed in
// `shown` are rendered in that order from the viewport's top, 100 pixels
// each (the viewport spans client y 100 to 600).
struct ScrollStepKit : testing::MapListKit {
    std::vector<RenderedCard> shown;
    json records = json::array();
    json frame = {{"frame_id", "frame-3"},
                  {"window_signature", "sig"},
                  {"captured_at", "2026-12-16T03:00:03+00:00"},
                  {"physical_client_rect", {0, 0, 1920, 1080}},
                  {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};

    explicit ScrollStepKit(const Shown& rendered = {0, 1, 2}) : MapListKit(6) {
        std::vector<json> by_index(6);
        for (std::size_t i = 0; i < 6; ++i) by_index[i] = unrendered(i);
        for (const std::size_t i : rendered) {
            shown.push_back(render(i, {100, 100 + 100.0f * static_cast<float>(shown.size()), 400, 100}));
            by_index[i] = shown.back().record;
        }
        for (const json& r : by_index) records.push_back(r);
    }
    mqa::MapQuestCardSession& opened() {
        mqa::MapQuestCardSession& s = open();
        s.set_list_scroll_views(map_scroll::list_scroll_views());
        return s;
    }
    json geometry(const json& card) { return opened().card_geometry(card, list_control(), panel_ui, frame); }
    std::pair<json, json> step() { return opened().scroll_candidates(records, list_control(), panel_ui, frame); }
    // The panel's list control over the kit's collection control.
    std::uint64_t list_control() {
        if (list_control_ == 0) {
            list_control_ = cards.object(25123);
            cards.ref(list_control_, 25123, "collectionControl", l.control);
        }
        return list_control_;
    }
    std::uint64_t list_control_ = 0;
};

TEST(MapCardListOnScreen, ACardsGeometryIsItsRectangleCutToTheListViewportAndTheSafeArea) {
    {
        ScrollStepKit k;
        const json g = k.geometry(k.shown[1].record);
        EXPECT_EQ(g["rect_client"], json({100, 200, 400, 100}));
        EXPECT_EQ(g["full_rect"], json({100, 200, 400, 100}));
        EXPECT_EQ(g["viewport_rect"], json({100, 100, 400, 500}));
        EXPECT_EQ(g["canvas"], k.sb->canvas);
        EXPECT_EQ(g["root_object_pointer"], k.shown[1].slot);
        EXPECT_EQ(g["target_native_game_object"], k.shown[1].node.game_object);
        EXPECT_EQ(g["control_pointer"], k.shown[1].control);
        EXPECT_EQ(g["ui_pointer"], k.panel_ui);
        EXPECT_EQ(g["window_kind"], "MapQuestPanelUI");
        EXPECT_EQ(g["index"], 1);
        EXPECT_EQ(g["rect_source"], "current-native-output");
        const json& proof = g["native_geometry_proof"];
        EXPECT_EQ(proof["frame_id"], "frame-3");
        EXPECT_EQ(proof["clipped_to_current_scroll_viewport"], true);
        EXPECT_EQ(proof["source_hashes"].back(), mqa::source_hash(k.dir.path()));
        EXPECT_NO_THROW(k.session->assert_stable());
    }
    const struct {
        const char* name;
        std::array<float, 4> client;
        json safe;
        json rect;
    } cut[] = {
        {"half below the viewport", {100, 550, 400, 100}, {0, 0, 1920, 1080}, {100, 550, 400, 50}},
        {"cut by the safe area", {100, 100, 400, 100}, {0, 0, 1920, 150}, {100, 100, 400, 50}},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.name);
        ScrollStepKit k(Shown{});
        const RenderedCard card = k.render(3, c.client);
        k.frame["current_context"]["safe_rect"] = c.safe;
        EXPECT_EQ(k.geometry(card.record)["rect_client"], c.rect);
    }
}

TEST(MapCardListOnScreen, ACardNotShownOnItsListIsRefused) {
    const struct {
        const char* name;
        std::function<json(ScrollStepKit&)> card;
        std::string message;
    } cases[] = {
        {"below the viewport", [](ScrollStepKit& k) { return k.render(3, {100, 700, 400, 100}).record; }, std::string(mqa::MSG_CARD_CLIPPED)},
        {"only 3 pixels inside", [](ScrollStepKit& k) { return k.render(3, {100, 597, 400, 100}).record; }, std::string(mqa::MSG_CARD_CLIPPED)},
        {"its slot's node disposed",
         [](ScrollStepKit& k) {
             const RenderedCard r = k.render(3, {100, 100, 400, 100});
             k.cards.ref(r.slot, 54163, "virtualObject", k.esc.node(true));
             return r.record;
         },
         std::string(mqa::MSG_CARD_DISPOSED)},
        {"its GameObject inactive",
         [](ScrollStepKit& k) {
             const RenderedCard r = k.render(3, {100, 100, 400, 100});
             k.b.u8(r.node.game_object + 87, 0);
             return r.record;
         },
         std::string(mqa::MSG_CARD_TARGET)},
        {"a wrapper root of another card",
         [](ScrollStepKit& k) {
             json record = k.render(3, {100, 100, 400, 100}).record;
             record["root_transform"] = k.render(4, {100, 200, 400, 100}).node.rect;
             return record;
         },
         std::string(mqa::MSG_CARD_TARGET)},
        {"a background on no canvas",
         [](ScrollStepKit& k) {
             const RenderedCard r = k.render(3, {100, 100, 400, 100});
             k.b.u64(r.graphic + 40, 0);
             return r.record;
         },
         std::string(mqa::MSG_CARD_CANVAS)},
        {"under another list's viewport",
         [](ScrollStepKit& k) {
             const fixtures::CollectionScrollList other = k.csb->list({600, 100, 400, 500}, {600, 100, 400, 500}, {600, 100, 400, 500});
             RenderedCard r = k.render(3, {100, 100, 400, 100});
             const fixtures::ScrollNode elsewhere = k.sb->node(other.content, {600, 100, 400, 100});
             k.cards.ref(r.slot, 54163, "<Raw>k__BackingField", elsewhere.rect);
             r.record["root_transform"] = elsewhere.rect;
             return r.record;
         },
         std::string(mqa::MSG_CARD_OUTSIDE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollStepKit k(Shown{});
        const json card = c.card(k);
        EXPECT_EQ(error_text<MapReadPending>([&] { k.geometry(card); }), c.message);
    }
    // Without the scroll view the wiring hands in, nothing is read.
    ScrollStepKit k;
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.open().card_geometry(k.shown[0].record, k.list_control(), k.panel_ui, k.frame); }),
              mqa::MSG_SCROLL_VIEW_UNAVAILABLE);
}

TEST(MapCardListOnScreen, OneNotchTowardEachCardOffTheVisibleSpan) {
    const struct {
        const char* name;
        std::vector<std::size_t> rendered;
        std::vector<std::size_t> notched;  // model indexes that get a candidate
        std::int64_t delta;
    } cases[] = {
        // Oriented centres run 50, 150, ... 550 down the screen; the wheel
        // moves the content up for a positive notch (wheel_to_screen_sign -1).
        {"cards below the shown ones", {0, 1, 2}, {3, 4, 5}, 120},
        {"cards above the shown ones", {3, 4, 5}, {0, 1, 2}, -120},
        {"a card between shown ones needs no notch", {0, 2}, {3, 4, 5}, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollStepKit k(c.rendered);
        const auto [candidates, observation] = k.step();
        std::vector<std::size_t> notched;
        for (const json& candidate : candidates) {
            notched.push_back(candidate["model_index"].get<std::size_t>());
            EXPECT_EQ(candidate["index"], candidate["model_index"]);
            EXPECT_EQ(candidate["delta"], c.delta);
            EXPECT_EQ(candidate["target_id"], "map_quest_card.scroll");
            EXPECT_EQ(candidate["event_kind"], "registered-scroll-handler");
            EXPECT_EQ(candidate["model_event_id"], 0);
            EXPECT_EQ(candidate["rect_client"], json({100, 100, 400, 500}));
            EXPECT_EQ(candidate["control_pointer"], k.list.control);
            EXPECT_EQ(candidate["handler_pointer"], k.list.handler);
            EXPECT_EQ(candidate["target_native_game_object"], k.list.list.game_object);
            EXPECT_EQ(candidate["scroll_observation"], observation);
            // Nothing is proven before a probe was sent.
            EXPECT_FALSE(candidate.contains("scroll_receiver_proof"));
        }
        EXPECT_EQ(notched, c.notched);
        EXPECT_EQ(observation["orientation"], 1);
        EXPECT_EQ(observation["layout_centers"], json({50.0, 150.0, 250.0, 350.0, 450.0, 550.0}));
        EXPECT_EQ(observation["viewport_rect"], json({100, 100, 400, 500}));
        EXPECT_EQ(observation["screen_y_per_layout_y_sign"], -1);
        EXPECT_EQ(observation["layout_source"], map_scroll::LAYOUT_SOURCE);
        EXPECT_EQ(observation["layout_source_revision"], mqa::source_hash(k.dir.path()));
        EXPECT_EQ(observation["scroll_axis"]["axis_index"], 1);
        ASSERT_EQ(observation["visible_rows"].size(), c.rendered.size());
        for (std::size_t i = 0; i < c.rendered.size(); ++i) {
            const json& row = observation["visible_rows"][i];
            EXPECT_EQ(row["index"], c.rendered[i]);
            EXPECT_EQ(row["layout_center_axis"], 50.0 + 100.0 * static_cast<double>(c.rendered[i]));
            EXPECT_EQ(row["layout_center_y"], row["layout_center_axis"]);
        }
        EXPECT_EQ(observation["digest"], quest_ui_actions::detail::digest(observation["visible_rows"]));
        EXPECT_NO_THROW(k.session->assert_stable());
    }
    {
        // The observation holds nothing that changes while the list stands
        // still: a second read equals the first.
        ScrollStepKit k;
        EXPECT_EQ(k.step().second, k.step().second);
    }
}

TEST(MapCardListOnScreen, TheScrollStepReadsTheSameOnTheFixtureGameProcess) {
    ScrollStepKit k;
    const auto [in_memory, observed] = k.step();
    fixtures::FixtureGame game(k.image, k.client.root);
    mqa::MapQuestCardSession session(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                     mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr, k.dir.path()});
    session.set_list_scroll_views(map_scroll::list_scroll_views());
    const auto [live, live_observed] = session.scroll_candidates(k.records, k.list_control(), k.panel_ui, k.frame);
    EXPECT_EQ(live_observed, observed);
    ASSERT_EQ(live.size(), in_memory.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        // Everything but the time the geometry was read.
        json a = live[i], b = in_memory[i];
        a["native_geometry_proof"].erase("observed_at");
        b["native_geometry_proof"].erase("observed_at");
        EXPECT_EQ(a, b);
    }
    EXPECT_NO_THROW(session.assert_stable());
}

TEST(MapCardListOnScreen, AScrollStepWithoutAnOwnedAnchorOrModelIsRefused) {
    const struct {
        const char* name;
        std::function<void(ScrollStepKit&)> change;
        std::string message;
        bool pending = true;
    } cases[] = {
        {"no card rendered", [](ScrollStepKit& k) { k.records = json::array({k.unrendered(0), k.unrendered(4)}); },
         std::string(mqa::MSG_SCROLL_COLLECTION)},
        {"rendered cards of two collections", [](ScrollStepKit& k) { k.records[1]["element_collection"] = k.cards.object(51104); },
         std::string(mqa::MSG_SCROLL_COLLECTION)},
        {"every shown card's root disposed",
         [](ScrollStepKit& k) {
             for (const auto& r : k.shown) k.cards.ref(r.slot, 54163, "virtualObject", k.esc.node(true));
         },
         std::string(mqa::MSG_SCROLL_ANCHOR)},
        {"a rendered card the model does not hold", [](ScrollStepKit& k) { k.records[0]["data_pointer"] = k.cards.arbeit_card({.instance_id = 77}); },
         std::string(mqa::MSG_SCROLL_RENDERED_ABSENT)},
        {"a listed card the model does not hold", [](ScrollStepKit& k) { k.records[5]["data_pointer"] = k.cards.arbeit_card({.instance_id = 77}); },
         std::string(mqa::MSG_SCROLL_CARD_ABSENT)},
        {"a layout over another viewport", [](ScrollStepKit& k) { k.cards.ref(k.l.area, 51041, "viewportTransform", k.list.content.rect); },
         std::string(mqa::MSG_SCROLL_VIEWPORT_OWNER), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollStepKit k;
        c.change(k);
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.step(); }), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { k.step(); }), c.message);
        }
    }
    {
        // A shown card whose root is gone is left out of the anchors; the
        // first shown card gone ends the step (its geometry is the sample).
        ScrollStepKit k;
        k.cards.ref(k.shown[2].slot, 54163, "virtualObject", k.esc.node(true));
        const json observation = k.step().second;
        ASSERT_EQ(observation["visible_rows"].size(), 2u);
        EXPECT_EQ(observation["visible_rows"][1]["index"], 1);
        k.cards.ref(k.shown[0].slot, 54163, "virtualObject", k.esc.node(true));
        EXPECT_EQ(error_text<MapReadPending>([&] { k.step(); }), mqa::MSG_CARD_DISPOSED);
    }
}

}  // namespace
}  // namespace torvek2
