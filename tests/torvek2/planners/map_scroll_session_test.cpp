// The map card scroll session as a view of an open typed session: one
// watch list and one validation memo for both, and shapes from the wheel
// axis source, then the map card source, then the recipe scroll source.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using testing::CARD;
using testing::CARD_BASE;

constexpr std::string_view MAP_CARD_RECEIVER_REF = "data/r7-scroll-source/receiver.json";

// The map card kit whose engine root also holds the shipped recipe scroll
// source and the wheel axis source with its receiver file.
struct MapScrollKit : testing::MapCardKit {
    MapScrollKit() {
        ship(recipe_scroll::SOURCE_REF);
        ship(collection_scroll_axis::SOURCE_REF);
        ship(MAP_CARD_RECEIVER_REF);
    }
};

TEST(MapCardScrollSession, TheViewAndItsSessionShareWatchesAndValidations) {
    {
        // A range the view watches is the owner's to check again.
        MapScrollKit k;
        map_quest_accept_observer::MapQuestCardSession& owner = k.open();
        const auto view = map_scroll::map_scroll_session(owner);
        EXPECT_EQ(&view->card_session(), &owner);
        EXPECT_EQ(view->field(k.card, "MapQuestArbeitCardData", "IsTimeOver"), true);
        // The view's validation is the owner's.
        EXPECT_TRUE(owner.field_memo().contains({k.cards.klass(CARD), CARD}));
        EXPECT_NO_THROW(owner.assert_stable());
        k.cards.byte(k.card, CARD, "IsTimeOver", 0);
        EXPECT_THROW(owner.assert_stable(), MapReadPending);
    }
    {
        // And the other way: what the owner watched fails the view's check.
        MapScrollKit k;
        map_quest_accept_observer::MapQuestCardSession& owner = k.open();
        const auto view = map_scroll::map_scroll_session(owner);
        EXPECT_EQ(owner.value(k.card, CARD_BASE, "IsFold"), true);
        EXPECT_NO_THROW(view->assert_stable());
        k.cards.wrapped(k.card, CARD_BASE, "IsFold", 0);
        EXPECT_THROW(view->assert_stable(), MapReadPending);
    }
    {
        // Over a typed session that is no map card session, the view's map
        // card reads join that session's watch list.
        MapScrollKit k;
        const auto owner = k.quest_session();
        const auto view = map_scroll::map_scroll_session(*owner);
        EXPECT_EQ(view->field(k.card, "MapQuestArbeitCardData", "IsCleared"), false);
        k.cards.byte(k.card, CARD, "IsCleared", 1);
        EXPECT_THROW(owner->assert_stable(), MapReadPending);
    }
}

TEST(MapCardScrollSession, ShapesComeFromTheAxisSourceThenTheMapCardSourceThenTheRecipeSource) {
    MapScrollKit k;
    const auto view = map_scroll::map_scroll_session(k.open());
    EXPECT_EQ(view->source_shape("CollectionControl")["type_index"], 51009);
    EXPECT_EQ(view->source_shape("CollectionControl", std::string("MM.Client.Framework.UICommon.Collection"))["type_index"], 51009);
    EXPECT_EQ(view->source_shape("ScrollControl")["namespace"], "MM.Client.Framework.UICommon");
    EXPECT_EQ(view->field(k.panel, "MapQuestPanelUIComponent", "ui"), k.panel_ui);
}

TEST(MapCardScrollSession, AChangedAxisSourceOrReceiverFileFailsEveryShapeLookup) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {collection_scroll_axis::SOURCE_REF, collection_scroll_axis::MSG_SOURCE_CHANGED},
        {MAP_CARD_RECEIVER_REF, collection_scroll_axis::MSG_RECEIVER_SOURCE_CHANGED},
    };
    for (const auto& [ref, message] : cases) {
        SCOPED_TRACE(std::string(ref));
        MapScrollKit k;
        std::string bytes = base::read_file(k.dir / std::string(ref));
        bytes[bytes.find("provenance") + 1] ^= 0x20;
        fixtures::write_text(k.dir / std::string(ref), bytes);
        const auto view = map_scroll::map_scroll_session(k.open());
        EXPECT_EQ(error_text<MemoryValueError>([&] { view->field(k.card, "MapQuestArbeitCardData", "IsTimeOver"); }), message);
        EXPECT_EQ(error_text<MemoryValueError>([&] { view->source_shape("ScrollControl"); }), message);
    }
}

// Three cards laid out down the list, 100 units apart.
struct MapLayoutKit : MapScrollKit {
    std::vector<std::uint64_t> datas;
    fixtures::MapCardBuilder::Collection c;
    fixtures::MapCardBuilder::Layout l;
    explicit MapLayoutKit(std::uint32_t rule = 51140) {
        datas = {card, cards.arbeit_card({.instance_id = 8}), cards.arbeit_card({.instance_id = 9})};
        c = cards.collection(datas);
        l = cards.layout(c, {{0, 0, 300, 100}, {0, -100, 300, 100}, {0, -200, 300, 100}}, rule);
    }
    json read() { return map_scroll::map_scroll_session(open())->current_layout(l.control, c.collection); }
};

TEST(MapCardScrollSession, TheLayoutOutputCacheGivesEveryModelElementsPlaceInModelOrder) {
    MapLayoutKit k;
    const json layout = k.read();
    EXPECT_EQ(layout["source"], map_scroll::LAYOUT_SOURCE);
    EXPECT_EQ(layout["source_ref"], map_quest_accept_observer::SOURCE_REF);
    EXPECT_EQ(layout["source_revision"], map_quest_accept_observer::source_hash());
    EXPECT_EQ(layout["layout_rule"], "VerticalCollectionLayoutRule");
    EXPECT_EQ(layout["pivot"], json({0, 0}));
    EXPECT_EQ(layout["layout_fitter"], k.l.fitter);
    EXPECT_EQ(layout["content_transform"], k.l.content);
    EXPECT_EQ(layout["viewport_transform"], k.l.viewport);
    json order = json::array();
    for (std::size_t i = 0; i < 3; ++i) order.push_back({{"model_pointer", k.c.elements[i]}, {"data_pointer", k.datas[i]}});
    EXPECT_EQ(layout["model_revision"], quest_ui_actions::detail::digest(order));
    ASSERT_EQ(layout["rows"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& row = layout["rows"][i];
        EXPECT_EQ(row["index"], i);
        EXPECT_EQ(row["model_pointer"], k.c.elements[i]);
        EXPECT_EQ(row["data_pointer"], k.datas[i]);
        EXPECT_EQ(row["layout_element"], k.l.elements[i]);
        // Pivot (0, 0): the centre lies half a size right of and below the position.
        EXPECT_EQ(row["center"], json({150.0, -50.0 - 100.0 * static_cast<double>(i)}));
        EXPECT_EQ(row["active"], true);
    }
    EXPECT_EQ(layout["layout_revision"], quest_ui_actions::detail::digest(layout["rows"]));
    EXPECT_NO_THROW(k.session->assert_stable());

    // A rule whose pivot is the pinned static middle centre.
    MapLayoutKit centred(51142);
    const json middle = centred.read();
    EXPECT_EQ(middle["layout_rule"], "GridCollectionLayoutRule");
    EXPECT_EQ(middle["pivot"], json({1, 1}));
    EXPECT_EQ(middle["rows"][1]["center"], json({0.0, -100.0}));
}

TEST(MapCardScrollSession, TheLayoutReadsTheSameOnTheFixtureGameProcess) {
    MapLayoutKit k;
    const json in_memory = k.read();
    fixtures::FixtureGame game(k.image, k.client.root);
    map_quest_accept_observer::MapQuestCardSession session(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                           mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr});
    EXPECT_EQ(map_scroll::map_scroll_session(session)->current_layout(k.l.control, k.c.collection), in_memory);
    EXPECT_NO_THROW(session.assert_stable());
}

TEST(MapCardScrollSession, ALayoutThatIsNotSettledOrNotTheCollectionsOwnIsRefused) {
    const struct {
        const char* name;
        std::function<void(MapLayoutKit&)> change;
        std::string message;
        bool pending = true;
    } cases[] = {
        {"the alignment re-laying out", [](MapLayoutKit& k) { k.cards.byte(k.l.alignment, 51121, "needLayoutUpdate", 1); },
         std::string(map_scroll::MSG_LAYOUT_UPDATING)},
        {"the fitter updating", [](MapLayoutKit& k) { k.cards.byte(k.l.fitter, 51056, "<NeedLayoutUpdate>k__BackingField", 1); },
         std::string(map_scroll::MSG_FITTER_UPDATING)},
        {"a model change not yet taken",
         [](MapLayoutKit& k) { k.cards.byte(k.l.accessor, 51109, "<ElementCollectionChangeDetected>k__BackingField", 1); },
         std::string(map_scroll::MSG_MODEL_CHANGE)},
        {"the content resizing", [](MapLayoutKit& k) { k.cards.byte(k.l.area, 51041, "<ContentSizeChanged>k__BackingField", 1); },
         std::string(map_scroll::MSG_CONTENT_SIZE)},
        {"an entry list shorter than the model", [](MapLayoutKit& k) { k.b.i32(k.l.entries + 24, 2); }, std::string(map_scroll::MSG_ENTRIES_COVER)},
        {"entries out of model order", [](MapLayoutKit& k) { k.cards.ref(k.l.elements[1], 51106, "modelElement", k.c.elements[2]); },
         std::string(map_scroll::MSG_ENTRY_ORDER)},
        {"an element with changes", [](MapLayoutKit& k) { k.cards.byte(k.l.elements[0], 51106, "hasChanges", 1); },
         std::string(map_scroll::MSG_ELEMENT_UPDATING)},
        {"an element of no height", [](MapLayoutKit& k) { k.b.f32(k.cards.member(k.l.elements[2], 51106, "size") + 4, 0.0f); },
         std::string(collection_scroll_axis::MSG_EXTENT)},
        {"a rule of a class no policy names",
         [](MapLayoutKit& k) {
             const std::uint64_t other = k.cards.object(25125);
             k.cards.ref(k.l.fitter, 51056, "layoutRule", other);
             k.cards.ref(k.c.collection, 51104, "<LayoutRule>k__BackingField", other);
             k.cards.ref(k.l.layout_converter, 51103, "layoutRule", other);
         },
         std::string(map_scroll::MSG_RULE_UNSUPPORTED)},
        {"an accessor of another model", [](MapLayoutKit& k) { k.cards.ref(k.l.accessor, 51109, "model", k.cards.object(51050)); },
         std::string(map_scroll::MSG_ACCESSOR_OWNER), false},
        {"a local area over another area", [](MapLayoutKit& k) { k.cards.ref(k.l.local, 51116, "baseArea", k.cards.object(51041)); },
         std::string(map_scroll::MSG_CONVERTER_OWNER), false},
        {"a pivot of 3", [](MapLayoutKit& k) { k.b.i32(k.cards.member(k.l.rule, 51140, "pivot"), 3); }, std::string(collection_scroll_axis::MSG_PIVOT),
         false},
        {"a pinned constant changed", [](MapLayoutKit& k) { k.b.u8(k.b.base() + fixtures::MAP_CARD_PIVOT_HALF_RVA + 3, 0x40); },
         std::string(map_scroll::MSG_PIVOT_CONSTANT), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapLayoutKit k;
        c.change(k);
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.read(); }), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), c.message);
        }
    }
}

}  // namespace
}  // namespace torvek2
