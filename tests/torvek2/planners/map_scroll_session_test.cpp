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

#include "fixtures/collection_scroll.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/planners/map_list_kit.hpp"
#include "torvek2/planners/source_view_kit.hpp"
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
    EXPECT_EQ(layout["source_revision"], map_quest_accept_observer::source_hash(k.dir.path()));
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
                                                           mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr, k.dir.path()});
    EXPECT_EQ(map_scroll::map_scroll_session(session)->current_layout(k.l.control, k.c.collection), in_memory);
    EXPECT_NO_THROW(session.assert_stable());
}

TEST(MapCardScrollSession, ALayoutThatIsNotSettledOrNotTheCollectionsOwnIsRefused) {
    const auto source_edit = [](const std::function<void(json&)>& edit) {
        return [edit](MapLayoutKit& k) {
            json source = fixtures::map_card_source();
            edit(source);
            k.ship(map_quest_accept_observer::SOURCE_REF, &source);
        };
    };
    const auto source_row = [](const char* path) { return std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + path; };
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
        // A layout section of the map card source of another form: refused
        // by the member it lacks.
        {"layout rules that are a list", source_edit([](json& s) { s["r6_layout"]["rules"] = json::array(); }), source_row("r6_layout.rules"),
         false},
        {"no pinned constants", source_edit([](json& s) { s["r6_layout"].erase("bipolar_constants"); }),
         source_row("r6_layout.bipolar_constants"), false},
        {"a pivot field that is a number", source_edit([](json& s) { s["r6_layout"]["rules"]["51140"]["field"] = 5; }),
         source_row("r6_layout.rules.51140.field"), false},
        {"a pinned constant address that is a text",
         source_edit([](json& s) { s["r6_layout"]["bipolar_constants"]["pivot_half"]["rva"] = "0"; }), std::string(map_scroll::MSG_PIVOT_CONSTANT),
         false},
        {"a pinned constant without its bytes", source_edit([](json& s) { s["r6_layout"]["bipolar_constants"]["pivot_half"].erase("raw_hex"); }),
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

TEST(MapCardScrollSession, TheShippedAxisSourceDeclaresTheKitsCollectionScrollClasses) {
    const json shipped = testing::shipped_source(collection_scroll_axis::SOURCE_REF);
    EXPECT_EQ(shipped.at("classes"), fixtures::collection_axis_classes());
    EXPECT_EQ(shipped.at("adapter_methods"), fixtures::collection_axis_adapter_methods());
    // The vertical route is the one the recipe lists take the wheel on.
    EXPECT_EQ(shipped.at("contract").at("vertical").at("constraint"), recipe_scroll::VERTICAL_ONLY);
    EXPECT_EQ(shipped.at("contract").at("vertical").at("direction"), 0);
    EXPECT_EQ(shipped.at("contract").at("horizontal").at("constraint"), recipe_scroll::HORIZONTAL_ONLY);
}

TEST(MapCardScrollSession, TheCollectionBindingIsTheListsOwnRegisteredWheelReceiver) {
    for (const bool vertical : {true, false}) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        testing::MapListKit k(3, vertical);
        map_quest_accept_observer::MapQuestCardSession& session = k.open();
        const auto view = map_scroll::map_scroll_session(session);
        const json binding = view->collection_binding(k.l.control);
        EXPECT_EQ(binding["element"], k.l.control);
        EXPECT_EQ(binding["control"], k.list.control);
        EXPECT_EQ(binding["root_object"], k.list.root);
        EXPECT_EQ(binding["handler"], k.list.handler);
        EXPECT_EQ(binding["compound"], k.list.compound);
        EXPECT_EQ(binding["target"], k.list.list.game_object);
        EXPECT_EQ(binding["viewport_rect"], k.list.viewport.rect);
        EXPECT_EQ(binding["content_rect"], k.list.content.rect);
        EXPECT_EQ(binding["registered_targets"], json::array({k.list.list.game_object}));
        EXPECT_EQ(binding["registration"], json({{"spot", k.list.spot}, {"router", k.list.spot_router}, {"dispatcher", k.list.dispatcher}}));
        EXPECT_EQ(binding["scroll_constraint"], vertical ? 1 : 2);
        EXPECT_EQ(binding["scroll_direction"], vertical ? 0 : 1);
        EXPECT_EQ(binding["adapter_type"], vertical ? "ScrollContentVerticalAxisAdapter" : "ScrollContentHorizontalAxisAdapter");
        EXPECT_EQ(binding["adapter_position_sign"], vertical ? -1 : 1);
        EXPECT_NO_THROW(session.assert_stable());
        // Every member it read is the session's to check again.
        k.b.f32(k.list.receiver + 28, 2.0f);
        EXPECT_THROW(session.assert_stable(), MapReadPending);
    }
}

TEST(MapCardScrollSession, ACollectionListNotTakingTheWheelNowOrOwnedOtherwiseIsRefused) {
    const struct {
        const char* name;
        std::function<void(testing::MapListKit&)> change;
        std::string message;
        bool pending = true;
    } cases[] = {
        {"the root's virtual node disposed", [](testing::MapListKit& k) { k.b.u8(k.list.node + 16, 1); }, std::string(recipe_scroll::MSG_ROOT_DISPOSED)},
        {"mouse scrolling off", [](testing::MapListKit& k) { k.b.u8(k.list.control + 28, 0); }, std::string(recipe_scroll::MSG_DISABLED)},
        {"a layout update pending", [](testing::MapListKit& k) { k.b.u8(k.list.control + 29, 1); }, std::string(recipe_scroll::MSG_DISABLED)},
        {"a wheel direction no route holds", [](testing::MapListKit& k) { k.b.i32(k.list.handler + 24, 1); },
         std::string(collection_scroll_axis::MSG_ROUTE)},
        {"the handler driving another compound",
         [](testing::MapListKit& k) { k.b.u64(k.list.handler + 16, k.csb->object("ScrollControlModuleAxisCompound")); },
         std::string(recipe_scroll::MSG_AXIS_CHANGED)},
        {"the handler of another root", [](testing::MapListKit& k) { k.b.u64(k.list.handler + 32, k.sb->slot(k.list.component)); },
         std::string(recipe_scroll::MSG_AXIS_CHANGED)},
        {"dragging off", [](testing::MapListKit& k) { k.b.u8(k.list.position + 16, 0); }, std::string(recipe_scroll::MSG_MOTION_DISABLED)},
        {"the wheel receiver off", [](testing::MapListKit& k) { k.b.u8(k.list.receiver + 24, 0); }, std::string(recipe_scroll::MSG_MOTION_DISABLED)},
        {"the wheel receiver of another position control",
         [](testing::MapListKit& k) { k.b.u64(k.list.receiver + 16, k.csb->object("ScrollContentAxisPositionControl")); },
         std::string(recipe_scroll::MSG_MOTION_DISABLED)},
        {"a wheel speed of 0", [](testing::MapListKit& k) { k.b.f32(k.list.receiver + 28, 0.0f); }, std::string(recipe_scroll::MSG_SPEED)},
        {"a viewport adapter of the other axis",
         [](testing::MapListKit& k) {
             const std::uint64_t other = k.csb->object("ScrollContentHorizontalAxisAdapter");
             k.b.u64(other + 16, k.list.viewport.rect);
             k.b.u64(k.list.position + 24, other);
         },
         std::string(map_scroll::MSG_ADAPTER_IMPLEMENTATION)},
        {"the list's GameObject inactive", [](testing::MapListKit& k) { k.b.u8(k.list.list.game_object + 87, 0); },
         std::string(recipe_scroll::MSG_TARGET_INACTIVE)},
        {"the list not registered", [](testing::MapListKit& k) { k.register_lists({}); }, std::string(recipe_scroll::MSG_REGISTRATION_UNIQUE)},
        {"a spot of another root", [](testing::MapListKit& k) { k.b.u64(k.list.spot + 16, k.sb->slot(k.list.component)); },
         std::string(recipe_scroll::MSG_REGISTRATION_ROOT)},
        {"a router of another handler",
         [](testing::MapListKit& k) { k.b.u64(k.list.spot_router + 16, k.csb->object("ScrollControlMouseScrollInputHandlerControl")); },
         std::string(recipe_scroll::MSG_REGISTRATION_HANDLER)},
        {"a dispatcher of another event system", [](testing::MapListKit& k) { k.b.u64(k.list.dispatcher + 16, k.b.object(k.b.object_class())); },
         std::string(recipe_scroll::MSG_EVENT_SYSTEM)},
        {"the content adapter over the viewport", [](testing::MapListKit& k) { k.b.u64(k.list.content_adapter + 16, k.list.viewport.rect); },
         std::string(map_scroll::MSG_ADAPTER_OWNER), false},
        {"the adapter's code changed", [](testing::MapListKit& k) { k.b.u8(k.b.base() + 50335552, 0x90); }, std::string(map_scroll::MSG_ADAPTER_METHOD),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::MapListKit k;
        c.change(k);
        const auto view = map_scroll::map_scroll_session(k.open());
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>([&] { view->collection_binding(k.l.control); }), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { view->collection_binding(k.l.control); }), c.message);
        }
    }
    {
        // An enabled overlap router names the parent list it hands the wheel to.
        testing::MapListKit k;
        k.csb->overlap(k.list);
        const auto view = map_scroll::map_scroll_session(k.open());
        const std::string text = error_text<MapReadPending>([&] { view->collection_binding(k.l.control); });
        EXPECT_EQ(text.rfind(recipe_scroll::MSG_OVERLAPPED, 0), 0u) << text;
        EXPECT_EQ(json::parse(text.substr(recipe_scroll::MSG_OVERLAPPED.size()))["parent_axis"], recipe_scroll::HORIZONTAL_ONLY);
    }
}

TEST(MapCardScrollSession, TheWheelAxisOfALaidOutListFromItsBindingAndLayout) {
    const struct {
        bool vertical;
        int axis_index;
        const char* screen_axis;
        int layout_to_screen, wheel_to_screen;
    } cases[] = {
        // Upright: layout y grows up the screen; a positive notch moves the
        // vertical content up and the horizontal content right.
        {true, 1, "y", -1, -1},
        {false, 0, "x", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen_axis);
        testing::MapListKit k(3, c.vertical);
        const auto view = map_scroll::map_scroll_session(k.open());
        const json binding = view->collection_binding(k.l.control);
        const json layout = view->current_layout(k.l.control, k.c.collection);
        EXPECT_EQ(layout["viewport_transform"], binding["viewport_rect"]);
        const json axis = view->layout_scroll_axis(layout, binding);
        EXPECT_EQ(axis["axis_index"], c.axis_index);
        EXPECT_EQ(axis["screen_axis"], c.screen_axis);
        EXPECT_EQ(axis["layout_to_screen_sign"], c.layout_to_screen);
        EXPECT_EQ(axis["wheel_to_screen_sign"], c.wheel_to_screen);
        EXPECT_EQ(axis["control_pointer"], k.list.control);
        EXPECT_EQ(axis["handler_pointer"], k.list.handler);
        EXPECT_EQ(axis["compound_pointer"], k.list.compound);
        EXPECT_EQ(axis["adapter_type"], binding["adapter_type"]);
        EXPECT_EQ(axis["source_revision"], collection_scroll_axis::SOURCE_HASH);
        EXPECT_EQ(view->layout_screen_axis(layout), -1);
        EXPECT_NO_THROW(k.session->assert_stable());
        // A layout whose content is not the binding's.
        json other = layout;
        other["content_transform"] = k.list.viewport.rect;
        EXPECT_EQ(error_text<MemoryValueError>([&] { view->layout_scroll_axis(other, binding); }), map_scroll::MSG_CONTENT_ADAPTER_OWNER);
    }
}

TEST(MapCardScrollSession, BindingLayoutAndAxisReadTheSameOnTheFixtureGameProcess) {
    testing::MapListKit k;
    const auto read = [&](map_quest_accept_observer::MapQuestCardSession& session) {
        const auto view = map_scroll::map_scroll_session(session);
        const json binding = view->collection_binding(k.l.control);
        const json layout = view->current_layout(k.l.control, k.c.collection);
        json out = {{"binding", binding}, {"layout", layout}, {"axis", view->layout_scroll_axis(layout, binding)}};
        session.assert_stable();
        return out;
    };
    const json in_memory = read(k.open());
    fixtures::FixtureGame game(k.image, k.client.root);
    map_quest_accept_observer::MapQuestCardSession session(game.pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                           mini_torvek::ReadSources{nullptr, k.dir / "resources", nullptr, k.dir.path()});
    EXPECT_EQ(read(session), in_memory);
}

}  // namespace
}  // namespace torvek2
