// A notice the game opened over the HUD, run by the job driver on the quest
// world: the game gives every press inside it to the notice, so the errand's
// first plain click (the minimap, to open the map) must not go out while it
// is there; once it is gone the click goes out once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "fixtures/game_stand_in/driven_quest_world.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace hud_popup_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct PopupWorld : fixtures::DrivenQuestWorld {
    PopupWorld() : DrivenQuestWorld(TORVEK_JOB_DRIVER) {}
};

// The command target of every row of an item's input ledger, in order.
std::vector<std::string> ledger_targets(const fs::path& storage) {
    std::vector<std::string> out;
    if (!fs::exists(storage / INPUT_LEDGER_FILE)) return out;
    base::SqliteDatabase db((storage / INPUT_LEDGER_FILE).string());
    base::SqliteStatement& rows = db.cached("SELECT receipt FROM inputs ORDER BY rowid");
    while (rows.step()) out.push_back(json::parse(rows.text(0))["command"].value("target_id", ""));
    return out;
}

// The inputs the run's journal says were never attempted: each refused
// row's target and the input adapter's reason.
std::vector<json> unattempted(const json& journal) {
    std::vector<json> out;
    for (const json& event : journal.value("events", json::array())) {
        if (event.value("kind", "") != "input_not_attempted") continue;
        for (const json& row : event["intent"]["input_receipt"]["receipts"]) {
            out.push_back(json::array({row["command"]["target_id"], row["reason"]}));
        }
    }
    return out;
}

// A small notice right over the minimap (the HUD around it still shows):
// the map's click is refused on the game's own raycast blocker before it is
// reserved, the item ends needing attention with nothing sent and no ledger
// row. With the notice gone, the next run opens the map with one press.
TEST(HudPopup, ANoticeOverTheMinimapHoldsTheMapClickUntilItIsGone) {
    PopupWorld w;
    w.world->change([](json& s) { s["popup"] = {{"rect", {1664, 84, 40, 28}}}; });
    const fixtures::DriverRun held = w.drive();
    ASSERT_EQ(held.answer["outcome"], "attention") << held.answer.dump().substr(0, 800);
    EXPECT_EQ(w.presses(), std::vector<std::string>{}) << json(w.presses()).dump();
    EXPECT_EQ(ledger_targets(w.storage()), std::vector<std::string>{});
    EXPECT_EQ(unattempted(w.journal(7658096)), std::vector<json>{json::array({"map.open", quest_ui_actions::MSG_OCCLUDED})});
    EXPECT_EQ(w.world->state()["screen"]["kind"], "field");

    w.world->change([](json& s) { s.erase("popup"); });
    const fixtures::DriverRun opened = w.drive({"--stop-when", "map"});
    ASSERT_EQ(opened.answer["outcome"], "cancelled") << opened.answer.dump().substr(0, 800);
    const std::vector<std::string> presses = w.presses();
    ASSERT_FALSE(presses.empty());
    EXPECT_EQ(presses.front(), "hud.minimap") << json(presses).dump();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), "hud.minimap"), 1) << json(presses).dump();
    const std::vector<std::string> rows = ledger_targets(w.storage());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "map.open") << json(rows).dump();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "map.open"), 1) << json(rows).dump();
}

}  // namespace hud_popup_test
}  // namespace torvek2
