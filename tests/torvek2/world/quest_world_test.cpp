// The reactive quest world: one state drawn as the game process's memory,
// the captured frame and the tool's answers; inputs that land on controls
// change it, others change nothing; a second process continues it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_process.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/game_stand_in/quest_world_scenes.hpp"
#include "fixtures/game_stand_in/quest_world_village.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "base/json.hpp"
#include "platform/process_memory.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace fixtures {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t ARENA_BASE = 0x220000000000ull;
constexpr std::uint64_t ARENA_SIZE = 64ull << 20;

// What the game process holds at `address` now, through the system's reads.
std::string process_bytes(std::uint32_t pid, std::uint64_t address, std::size_t size) {
    platform::ProcessMemoryApi& api = platform::system_process_memory();
    const platform::OpenedProcess opened = api.open_process(pid, platform::PROCESS_READ_RIGHTS);
    platform::ScopedProcessHandle handle(api, opened.handle);
    std::string out(size, '\0');
    api.read_process_memory(opened.handle, address, out.data(), size);
    return out;
}

// The pages of `after` that differ from `before`, by where they lie.
std::map<std::string, int> changed_areas(const MemoryImage& before, const MemoryImage& after) {
    std::map<std::string, int> out;
    for (const std::uint64_t page : after.changed_pages(before)) {
        if (page >= ARENA_BASE && page < ARENA_BASE + ARENA_SIZE * quest_world::ARENA_COUNT) {
            ++out["arena " + std::to_string((page - ARENA_BASE) / ARENA_SIZE)];
        } else {
            ++out["other"];
        }
    }
    return out;
}

MemoryImage copy_of(const MemoryImage& image) {
    MemoryImage copy;
    for (const auto& [base, region] : image.regions()) copy.add_region(base, region.size, region.protect, region.type);
    for (const std::uint64_t page : image.changed_pages(MemoryImage{})) copy.write(page, image.page_bytes(page));
    return copy;
}

struct World {
    ShippedResourceScope resources;
    TempDir dir;
    std::unique_ptr<QuestWorld> world = QuestWorld::create(dir / "world");
};

// The game's types stay where they are whatever the state: a pointer that
// moves changes only the pointer's own objects, and the open map lays its
// panel out beside the field's objects without moving a class. A fake
// process made over the world's image before the change answers for the
// game and reads what the game process holds after it.
TEST(QuestWorld, AStateChangeRewritesOnlyTheObjectsItChanges) {
    World w;
    FakeProcess in_image(w.world->image());
    MemoryImage field = copy_of(w.world->image());
    w.world->change([](json& s) { s["pointer"]["point"] = {1700, 100}; });
    EXPECT_EQ(changed_areas(field, w.world->image()),
              (std::map<std::string, int>{{"arena " + std::to_string(quest_world::ARENA_POINTER), 1}}));

    MemoryImage pointed = copy_of(w.world->image());
    w.world->change([](json& s) {
        s["screen"] = {{"kind", "map"}, {"panel", {{"category", 1}, {"scroll", 0}, {"cards", json::array()}}}};
    });
    // The map and its panel change; the quests stay where they were.
    const auto areas = changed_areas(pointed, w.world->image());
    EXPECT_TRUE(areas.contains("arena " + std::to_string(quest_world::ARENA_MAP_PANEL)));
    EXPECT_FALSE(areas.contains("arena " + std::to_string(quest_world::ARENA_QUESTS)));
    // The game process holds what the state laid out.
    const platform::OpenedProcess opened = in_image.open_process(w.world->pid(), platform::PROCESS_READ_RIGHTS);
    ASSERT_NE(opened.handle, 0u);
    for (const std::uint64_t page : w.world->image().changed_pages(pointed)) {
        ASSERT_EQ(process_bytes(w.world->pid(), page, IMAGE_PAGE), w.world->image().page_bytes(page)) << std::hex << page;
        std::string faked(IMAGE_PAGE, '\0');
        in_image.read_process_memory(opened.handle, page, faked.data(), faked.size());
        ASSERT_EQ(faked, w.world->image().page_bytes(page)) << std::hex << page;
    }
    in_image.close_handle(opened.handle);
}

// A click that lands on nothing changes nothing but where the game's pointer
// is; a click on the minimap opens the map, but not while the game's
// controls hang; the input log names the control each press landed on.
TEST(QuestWorld, OnlyAPressOnAControlChangesTheState) {
    World w;
    platform::VirtualDesktop& desktop = *w.world->desktop();
    const auto click = [&](int x, int y) {
        desktop.user_click(w.world->clock().monotonic_now(), x, y);
        w.world->clock().sleep_for(std::chrono::milliseconds(10));
        desktop.get_foreground_window();  // lets the scripted click happen
    };
    json before = w.world->state();
    click(300, 700);
    json after = w.world->state();
    EXPECT_EQ(after["screen"], before["screen"]);
    EXPECT_EQ(after["quests"], before["quests"]);
    EXPECT_EQ(after["pointer"]["point"], json({300, 700}));

    w.world->change([](json& s) { s["controls_hung"] = true; });
    click(1684, 98);
    EXPECT_EQ(w.world->state()["screen"]["kind"], "field");
    EXPECT_EQ(w.world->state()["pointer"]["point"], json({1684, 98}));
    w.world->change([](json& s) { s["controls_hung"] = false; });
    click(1684, 98);
    EXPECT_EQ(w.world->state()["screen"]["kind"], "map");
    std::vector<json> presses;
    for (const json& row : w.world->input_log()) {
        if (row["kind"] == "mouse" && (row["flags"].get<int>() & platform::MOUSEEVENTF_LEFTUP)) presses.push_back(row);
    }
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[0]["control"], nullptr);
    EXPECT_EQ(presses[1]["control"], "hud.minimap");
    EXPECT_EQ(presses[2]["control"], "hud.minimap");
    EXPECT_EQ(presses[2]["source"], "user");
}

// A popup the game opened over the HUD takes a press on the minimap under
// it (the map stays closed) and registers its rectangle as a raycast
// blocker in the game's screen space; the game's final targets under it
// are the popup's alone; once it is gone the minimap opens the map.
TEST(QuestWorld, APopupOverTheHudTakesTheMinimapsPressAndBlocksItsRaycast) {
    World w;
    namespace qa = torvek2::quest_ui_actions;
    platform::VirtualDesktop& desktop = *w.world->desktop();
    const auto click = [&](int x, int y) {
        desktop.user_click(w.world->clock().monotonic_now(), x, y);
        w.world->clock().sleep_for(std::chrono::milliseconds(10));
        desktop.get_foreground_window();  // lets the scripted click happen
    };
    const auto session = [&] {
        return std::make_unique<qa::QuestUIActionSession>(w.world->pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                          mini_torvek::ReadSources{nullptr, {}, &w.world->clock(), shipped_data_root()});
    };
    EXPECT_EQ(session()->current_raycast_blockers(), json::array());

    w.world->change([](json& s) { s["popup"] = {{"rect", {1500, 40, 400, 300}}}; });
    click(1684, 98);
    EXPECT_EQ(w.world->state()["screen"]["kind"], "field");
    EXPECT_EQ(w.world->input_log().back()["control"], "popup");
    const json blockers = session()->current_raycast_blockers();
    ASSERT_EQ(blockers.size(), 1u) << blockers.dump();
    EXPECT_EQ(blockers[0]["resolved"], true);
    EXPECT_EQ(blockers[0]["rect"], json({1500.0, 740.0, 400.0, 300.0}));
    EXPECT_EQ(session()->current_pointer_state()["final_targets"].size(), 1u);

    // Outside the popup the pointer's targets are its own again.
    click(300, 700);
    EXPECT_EQ(session()->current_pointer_state()["final_targets"].size(), 0u);
    w.world->change([](json& s) { s.erase("popup"); });
    EXPECT_EQ(session()->current_raycast_blockers(), json::array());
    click(1684, 98);
    EXPECT_EQ(w.world->input_log().back()["control"], "hud.minimap");
    EXPECT_EQ(w.world->state()["screen"]["kind"], "map");
}

// A program started later on the same folder continues the world: the same
// state, the same game process, and its changes reach that process.
TEST(QuestWorld, ASecondProcessOnTheFolderContinuesTheSameGame) {
    World w;
    w.world->change([](json& s) { s["bag"] = {{{"name", "Egg"}, {"count", 2}}}; });
    const auto later = QuestWorld::open(w.dir / "world");
    EXPECT_EQ(later->pid(), w.world->pid());
    json expected = w.world->state();
    json got = later->state();
    expected.erase("clock");
    got.erase("clock");
    EXPECT_EQ(got, expected);
    // It starts after the last moment the first one saw.
    EXPECT_GT(later->clock().utc_now(), w.world->clock().utc_now());

    const MemoryImage before = copy_of(later->image());
    later->change([](json& s) {
        s["screen"] = {{"kind", "map"}, {"panel", {{"category", 1}, {"scroll", 0}, {"cards", json::array()}}}};
    });
    const std::vector<std::uint64_t> pages = later->image().changed_pages(before);
    ASSERT_FALSE(pages.empty());
    for (const std::uint64_t page : pages) {
        ASSERT_EQ(process_bytes(later->pid(), page, IMAGE_PAGE), later->image().page_bytes(page)) << std::hex << page;
    }
}

// The village errands' quest as the shipped catalog has it.
json errands_catalog(std::int64_t) {
    static const json catalog = base::read_json_file_strict(shipped_data() / "arbeit-catalog.json");
    for (const json& quest : catalog.at("quests")) {
        if (quest.at("id") == 7658101) return quest;
    }
    throw std::invalid_argument("no village errands in the shipped catalog");
}

json errands_at(const std::string& phase, int step, const json& counts) {
    return {{"screen", {{"kind", "item_card"}, {"item", 7002}}},
            {"quests", {{{"quest_id", 7658101}, {"instance_id", 501}, {"state", phase}, {"step_index", step}, {"counts", counts}}}}};
}

// The bucket is held from the well's credit, the first step's last
// objective, until the third step's use spends it; a quest not under way
// gives nothing.
TEST(QuestWorld, TheBucketIsHeldFromTheWellsCreditUntilItsUse) {
    const struct {
        const char* phase;
        int step;
        json counts;
        bool held;
    } cases[] = {
        {"offered", 0, json::array(), false},
        {"accepted", 0, {1, 1, 1, 0}, false},
        {"accepted", 0, {1, 1, 1, 1}, true},
        {"accepted", 1, json::array(), true},
        {"accepted", 2, {1, 1, 0, 0}, true},
        {"accepted", 2, {1, 1, 1, 0}, false},
        {"completed", 2, json::array(), false},
    };
    for (const auto& c : cases) {
        const json held = quest_world::held_quest_items(errands_at(c.phase, c.step, c.counts), errands_catalog);
        EXPECT_EQ(held, c.held ? json::array({{{"id", 7002}, {"name", "양동이"}}}) : json::array()) << c.phase << " " << c.step << " " << c.counts;
    }
}

// The card's Use spends the bucket only on the objective that asks for it:
// while the story before it is open, the press changes nothing; once the
// story is credited, the game credits the use and the card closes.
TEST(QuestWorld, TheBucketsUseIsCreditedOnlyWhereTheQuestAsksForIt) {
    const json use = {{"kind", "use_quest_item"}, {"item", 7002}};
    json early = errands_at("accepted", 2, {1, 0, 0, 0});
    const json before = early;
    EXPECT_TRUE(quest_world::apply_quest_item(early, use, errands_catalog));
    EXPECT_EQ(early, before);

    json due = errands_at("accepted", 2, {1, 1, 0, 0});
    EXPECT_TRUE(quest_world::apply_quest_item(due, use, errands_catalog));
    EXPECT_EQ(due["quests"][0]["counts"], json::array({1, 1, 1, 0}));
    EXPECT_EQ(due["screen"], json({{"kind", "field"}}));
    EXPECT_EQ(quest_world::held_quest_items(due, errands_catalog), json::array());
    // Spent, it is no longer there to use.
    json again = due;
    again["screen"] = {{"kind", "item_card"}, {"item", 7002}};
    const json spent = again;
    EXPECT_TRUE(quest_world::apply_quest_item(again, use, errands_catalog));
    EXPECT_EQ(again, spent);
}

}  // namespace
}  // namespace fixtures
