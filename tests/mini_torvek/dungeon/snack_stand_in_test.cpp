// A travel-snack restock craft on the reactive game, read with the real OCR
// models: from the field to the recipe through the prepared snack route, the
// batch the unlocked materials allow typed and crafted once behind its
// receipt, the stock rise read from the game tool, the result window
// acknowledged and the menu closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snack_stand_in.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using stand_in::SnackStandIn;
using Screen = SnackStandIn::Scene::Screen;

TEST(SnackStandIn, ACraftOfTenFromTheFieldMakesTheThreeTheMaterialsAllowWithOnePressBehindItsReceipt) {
    SnackStandIn t;
    t.start(stand_in::snack_bag());
    json receipt_at_press;
    t.scene->changed = [&] {
        if (t.scene->crafts == 1 && receipt_at_press.is_null()) receipt_at_press = t.stored("snack_pending");
    };
    const json after = t.snack.craft(10);

    // The route: K, the tab, the food card, the category filter, the recipe,
    // the count field typed "3" and left, one craft, the result's confirm and
    // one ESC back to the field.
    std::vector<std::string> presses;
    for (const std::string& what : t.scene->sent) {
        if (what != "wheel") presses.push_back(what);
    }
    EXPECT_EQ(presses, (std::vector<std::string>{"K", "snack.tab", "snack.food", "snack.category.all", "snack.recipe", "snack.count",
                                                 "type:3", "snack.blur", "snack.craft", "snack.result.confirm", "ESC"}))
        << ::testing::PrintToString(t.d.lines);
    EXPECT_EQ(t.scene->crafts, 1);
    EXPECT_EQ(t.scene->made, 3);
    EXPECT_EQ(t.scene->screen, Screen::field);
    // The receipt was stored when the press landed, with the stock before it.
    EXPECT_EQ(receipt_at_press.value("action", ""), "craft");
    EXPECT_EQ(receipt_at_press.value("quantity", 0), 3);
    EXPECT_EQ(receipt_at_press["before"]["여행자 간식"], (json{{"total", 1}, {"locked", 0}}));
    // The stock after: the snack rose by 3, the locked eggs and storage never moved.
    EXPECT_EQ(after["여행자 간식"], (json{{"total", 4}, {"locked", 0}}));
    EXPECT_EQ(after["달걀"], (json{{"total", 2}, {"locked", 2}}));
    EXPECT_EQ(after["고기"], (json{{"total", 5}, {"locked", 0}}));
    EXPECT_TRUE(t.stored("snack_pending").is_null());
    EXPECT_TRUE(t.stored("snack_cleanup").is_null());
}

}  // namespace
}  // namespace mini_torvek::dungeon
