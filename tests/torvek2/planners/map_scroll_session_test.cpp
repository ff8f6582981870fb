// The map card scroll session as a view of an open typed session: one
// watch list and one validation memo for both, and shapes from the wheel
// axis source, then the map card source, then the recipe scroll source.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/planners/recipe_scroll.hpp"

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

}  // namespace
}  // namespace torvek2
