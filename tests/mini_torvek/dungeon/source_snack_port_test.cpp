// The travel-snack route on the pool the shipped data prepares for a
// 1920 x 1080 client: the OCR regions of its four scenes, and a whole restock
// craft through the dungeon loop's port, with the game tool answering from a
// child process, the crafting list's model read from the synthetic game
// process and every press checked in the desktop's input journal against
// the prepared rectangles of its role.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "fixtures/fake_cli.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_snack_port.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/memory/route_kit.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

json bag_item(const char* name, std::int64_t count, bool locked = false) {
    return {{"DisplayName", name}, {"Category", "Ingredient"}, {"Count", count}, {"Location", "inventory"}, {"IsLocked", locked}};
}

cv::Rect roi_box(const NormalizedRegion& n) {
    return {static_cast<int>(n[0] * 1920), static_cast<int>(n[1] * 1080), static_cast<int>((n[2] - n[0]) * 1920),
            static_cast<int>((n[3] - n[1]) * 1080)};
}

// The game with the snack's crafting menu: the bag and the craftable answer
// in the tool, the crafting list's model in the game process, and its screens
// drawn at the prepared rectangles as the presses land.
struct SnackRouteDesk {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    BasicPopupDesk<DungeonAutomation> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }(), 0.5, &tool};
    testing::RouteKit k;
    SourceTravelSnack snack{d.service, SourceTravelSnackOptions{.route_state_reader = [this](std::uint32_t, std::stop_token stop) {
                                return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                                           ReadSources{&k.fake, fixtures::shipped_resources(), nullptr, {}});
                            }}};
    json rows = json::array({bag_item("달걀", 3), bag_item("달걀", 2, true), bag_item("고기", 8), bag_item("여행자 간식", 1)});
    // What each press hit, by the role whose prepared rectangle holds it.
    std::vector<std::string> hits;
    int wheels_at_food = 0;
    int wheels_at_recipe = 0;
    bool receipt_before_craft = false;

    SnackRouteDesk() {
        k.screen.add(testing::recipe_table({true}));
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands",
                                    {{{"Command", "get_activity"}}, {{"Command", "get_items"}}, {{"Command", "get_craftable_items"}}}}});
        cli.live("get_craftable_items",
                 {{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", true}}})}});
        publish();
        d.show_hud_field();
        d.react = [this](const SentPress& press) { react(press); };
        // A route that loops instead of finishing is stopped, so the test
        // fails with its lines rather than hanging.
        d.on_line = [this](const std::string&) {
            if (d.lines.size() > 4000) d.service.stop();
        };
        // The game answers a press while the job goes on observing: each
        // check lets it react to what was sent since.
        d.service.set_check_bound([this] { d.on_status("(게임 반응)"); });
    }
    void publish() { cli.live("get_items", json{{"items", rows}}); }
    void add(const char* name, std::int64_t n) {
        for (json& row : rows) {
            if (row["DisplayName"] == name && row["IsLocked"] == false) {
                row["Count"] = row["Count"].get<std::int64_t>() + n;
                break;
            }
        }
        publish();
    }
    const PreparedRecord& record(const std::string& scene, const std::string& role) {
        const PreparedRecord* found = find_prepared_role(d.runtime->prepared_bundle(scene, json::object()), role);
        if (found == nullptr) throw std::runtime_error("no prepared role " + role);
        return *found;
    }
    static bool inside(const Rect& r, double x, double y) { return x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom(); }
    // The role of a scene whose rectangle holds the point (the smallest).
    std::string role_at(double x, double y) {
        std::string best = "elsewhere";
        double area = 0;
        for (const char* scene : {"snack.menu", "snack.list", "snack.detail", "snack.result"}) {
            for (const auto& [role, r] : d.runtime->prepared_bundle(scene, json::object())) {
                if (!r.click_rect() || !inside(r.rect(), x, y)) continue;
                const double a = r.rect().width() * r.rect().height();
                if (best == "elsewhere" || a < area) {
                    best = role;
                    area = a;
                }
            }
        }
        return best;
    }
    fixtures::FrameBuilder recipe_detail() {
        fixtures::FrameBuilder b(1920, 1080, {30, 34, 44});
        b.rect(roi_box(snack.region("ocr.snack.recipe.button", nullptr)), {60, 190, 80});
        b.centred_text("제작하기", roi_box(snack.region("ocr.snack.recipe.button", nullptr)), 28, {250, 250, 250});
        b.rect(roi_box(snack.region("ocr.snack.materials", nullptr)), {235, 235, 235});
        b.centred_text("여행자 간식", roi_box(snack.region("ocr.snack.recipe.title", nullptr)), 36, {240, 240, 240});
        return b;
    }
    fixtures::FrameBuilder result_window() {
        fixtures::FrameBuilder b(1920, 1080, {30, 34, 44});
        b.rect(roi_box(snack.region("ocr.snack.result.body", nullptr)), {60, 190, 80});
        return b;
    }
    fixtures::FrameBuilder menu() {
        fixtures::FrameBuilder b(1920, 1080, {30, 34, 44});
        b.centred_text("제작", roi_box(snack.region("ocr.snack.menu", nullptr)), 32, {240, 240, 240});
        return b;
    }
    void react(const SentPress& press) {
        const bool key = press.x == 0 && press.y == 0 && (press.what == "ESC" || std::all_of(press.what.begin(), press.what.end(), ::isdigit));
        if (key) {
            hits.push_back(press.what == "75" ? "K" : press.what);
            if (press.what == "ESC") d.show_hud_field();
            if (press.what == "75") d.show(menu());
            return;
        }
        const std::string role = role_at(press.x, press.y);
        hits.push_back(role);
        if (role == "snack.craft") {
            const json pending = d.store.snapshot().value("snack_pending", json());
            receipt_before_craft = pending.is_object() && pending.value("action", "") == "craft";
            const std::int64_t made = pending.value("quantity", 0);
            add("여행자 간식", made);
            add("달걀", -made);
            add("고기", -made);
            d.show(result_window());
        } else if (role == "snack.result.confirm") {
            d.show(recipe_detail());
        } else if (role == "snack.recipe") {
            d.show(recipe_detail());
        }
    }
    // The wheel steps sent, by the scroll receiver they went to.
    void count_wheels() {
        const Rect food = record("snack.list", "snack.food.scroll").rect();
        const Rect recipe = record("snack.list", "snack.recipe.scroll").rect();
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind != platform::RecordedInput::Kind::mouse || !(in.flags & platform::MOUSEEVENTF_WHEEL)) continue;
            if (inside(recipe, in.pointer.x, in.pointer.y)) {
                ++wheels_at_recipe;  // the recipe list lies inside the category grid
            } else if (inside(food, in.pointer.x, in.pointer.y)) {
                ++wheels_at_food;
            }
        }
    }
};

TEST(SourceSnackRoute, EveryRegionIdReadsItsPreparedRoleAndAFrameOfAnotherSizeIsNeverCropped) {
    SnackRouteDesk desk;
    for (const char* id : {"ocr.snack.recipe.title", "ocr.snack.recipe.button", "ocr.snack.count", "ocr.snack.materials", "ocr.snack.menu",
                           "ocr.snack.result.title", "ocr.snack.result.item", "ocr.snack.result.footer", "ocr.snack.result.body"}) {
        SCOPED_TRACE(id);
        const NormalizedRegion r = desk.snack.region(id, nullptr);
        EXPECT_TRUE(r[0] >= 0 && r[1] >= 0 && r[2] <= 1 && r[3] <= 1 && r[0] < r[2] && r[1] < r[3]);
    }
    // The result body and footer are both the confirm button's box.
    EXPECT_EQ(desk.snack.region("ocr.snack.result.body", nullptr), desk.snack.region("ocr.snack.result.footer", nullptr));
    try {
        desk.snack.region("ocr.snack.elsewhere", nullptr);
        ADD_FAILURE() << "an unregistered id was answered";
    } catch (const MiniError& e) {
        EXPECT_EQ(std::string(e.what()), "간식 판독 영역 ID가 등록되지 않았습니다.");
    }

    // A frame of the prepared size is cropped; one of another size is refused
    // before any crop, and the result window test is retried, not answered.
    const GameFrame prepared = desk.d.service.capture_frame();
    EXPECT_NO_THROW(desk.snack.region("ocr.snack.result.body", &prepared));
    const GameFrame smaller(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(80, 190, 60)), json::object());
    try {
        desk.snack.region("ocr.snack.result.body", &smaller);
        ADD_FAILURE() << "a frame of another size was cropped";
    } catch (const InputInterrupted& e) {
        EXPECT_EQ(std::string(e.what()), "간식 판독 중 창 크기 변경");
    }
    desk.d.store.set_snack_pending({{"action", "craft"}, {"before", json::object()}, {"quantity", 3}});
    EXPECT_THROW(desk.snack.result_ready(smaller), InputInterrupted);
}

TEST(SourceSnackRoute, TheRestockCraftWalksThePreparedRouteAndPressesCraftOnceBehindItsReceipt) {
    SnackRouteDesk desk;
    std::unique_ptr<SnackPort> port = make_travel_snack_port(desk.d.service, SourceTravelSnackOptions{
        .route_state_reader = [&desk](std::uint32_t, std::stop_token stop) {
            return std::make_unique<RouteStateSession>(desk.k.image.pid, std::move(stop), ReaderFactory{},
                                                       ReadSources{&desk.k.fake, fixtures::shipped_resources(), nullptr, {}});
        }});
    // The loop has just confirmed the field: the route opens the menu at once.
    port->remember_field();
    json snack;
    ASSERT_NO_THROW(snack = port->craft(10)) << ::testing::PrintToString(desk.d.lines);
    EXPECT_EQ(snack, (json{{"total", 4}, {"locked", 0}}));
    // K, the food card, the category filter, the recipe, the count field, the
    // typed batch of 3, the neutral point, the craft press, the result's
    // confirm and one ESC.
    std::vector<std::string> expected = {"K", "snack.tab", "snack.food", "snack.category.all", "snack.recipe", "snack.count"};
    const auto typed = std::find(desk.hits.begin(), desk.hits.end(), "snack.count");
    ASSERT_NE(typed, desk.hits.end());
    std::vector<std::string> tail(typed + 1, desk.hits.end());
    EXPECT_EQ(std::vector<std::string>(desk.hits.begin(), typed + 1), expected) << ::testing::PrintToString(desk.hits);
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
              (std::vector<std::string>{"snack.blur", "snack.craft", "snack.result.confirm", "ESC"}));
    EXPECT_EQ(std::count(desk.hits.begin(), desk.hits.end(), "snack.craft"), 1);
    EXPECT_TRUE(desk.receipt_before_craft);
    desk.count_wheels();
    const auto deltas = [&](const char* role) {
        return base::find_member(desk.record("snack.list", role).metadata(), "wheel_deltas")->size();
    };
    EXPECT_EQ(static_cast<std::size_t>(desk.wheels_at_food), deltas("snack.food.scroll"));
    EXPECT_EQ(static_cast<std::size_t>(desk.wheels_at_recipe), deltas("snack.recipe.scroll"));
    EXPECT_TRUE(desk.d.store.snapshot().value("snack_pending", json()).is_null());
    EXPECT_TRUE(desk.d.store.snapshot().value("snack_cleanup", json()).is_null());
}

TEST(SourceSnackRoute, TheFieldTheLoopConfirmedSkipsTheRoutesOwnFieldWait) {
    // The crafting menu of an earlier look is on screen, not the field: a
    // route told of the field the loop has just confirmed opens the menu at
    // once, one without it waits for the field and sends nothing.
    for (const bool remembered : {true, false}) {
        SCOPED_TRACE(remembered);
        SnackRouteDesk desk;
        if (remembered) desk.snack.remember_field();
        desk.d.show(desk.menu());
        int checks = 0;
        desk.d.service.set_check_bound([&] {
            desk.d.on_status("(게임 반응)");
            if (!remembered && ++checks > 30) desk.d.service.stop();
        });
        if (remembered) {
            EXPECT_NO_THROW(desk.snack.open_recipe());
            ASSERT_FALSE(desk.hits.empty());
            EXPECT_EQ(desk.hits.front(), "K");
            EXPECT_EQ(desk.hits.back(), "snack.recipe");
        } else {
            EXPECT_THROW(desk.snack.open_recipe(), Cancelled);
            EXPECT_TRUE(desk.d.g.desktop->program_inputs().empty());
        }
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
