// Travel-snack crafting: the stock and batch arithmetic on the tool's item
// rows, the craftable check, and the craft with its durable receipt on a
// prepared window with the game tool answering (a real child process). The
// screen route is scripted here (it opens the recipe and types the count as
// the game would show them); the receipts, proofs, result acknowledgement
// and menu closing run for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/snack.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::snack {
namespace {

using nlohmann::json;

json item(const char* name, json count, json locked = false, const char* location = "inventory",
          const char* category = "Ingredient") {
    return {{"DisplayName", name}, {"Category", category}, {"Count", std::move(count)}, {"Location", location},
            {"IsLocked", std::move(locked)}};
}

json stock_record(std::int64_t snacks, std::int64_t eggs, std::int64_t locked_eggs, std::int64_t meat) {
    return {{"여행자 간식", {{"total", snacks}, {"locked", 0}}},
            {"달걀", {{"total", eggs}, {"locked", locked_eggs}}},
            {"고기", {{"total", meat}, {"locked", 0}}}};
}

std::string failure(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST(SnackStock, TheBagStockCountsInventoryRowsAndTheBatchTheUnlockedMaterials) {
    // 5 eggs of which 2 locked, 8 meat, and snacks in storage that do not count.
    const json rows = json::array({item("달걀", 3), item("달걀", 2, true), item("고기", 8), item("여행자 간식", 1, false),
                                   item("여행자 간식", 40, false, "storage"), item("우유", 9)});
    const json stock = bag_stock(rows);
    EXPECT_EQ(stock, (json{{"여행자 간식", {{"total", 1}, {"locked", 0}}},
                           {"달걀", {{"total", 5}, {"locked", 2}}},
                           {"고기", {{"total", 8}, {"locked", 0}}}}));
    const struct {
        std::int64_t requested;
        json stock;
        std::int64_t batch;
    } batches[] = {
        {10, stock, 3},
        {2, stock, 2},
        {10, stock_record(0, 0, 0, 8), 0},
        {10, stock_record(0, 4, 6, 8), 0},  // more locked than held: never below 0
        {10, stock_record(0, 20, 0, 20), 10},
    };
    for (const auto& b : batches) EXPECT_EQ(validate_materials(b.stock, b.requested), b.batch);

    const struct {
        const char* name;
        json rows;
        std::string message;
    } refusals[] = {
        {"not a list", json{{"items", json::array()}}, "간식 재고 목록 형식 미확인"},
        {"two categories", json::array({item("달걀", 1), item("달걀", 1, false, "inventory", "Food")}), "간식 재고 품목 분류 중복: 달걀"},
        {"a negative count", json::array({item("고기", -1)}), "간식 재고 수량/잠금 상태 미확인: 고기"},
        {"a fractional count", json::array({item("고기", 1.5)}), "간식 재고 수량/잠금 상태 미확인: 고기"},
        {"a lock that is not a boolean", json::array({item("여행자 간식", 1, 0)}), "간식 재고 수량/잠금 상태 미확인: 여행자 간식"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            bag_stock(r.rows);
            ADD_FAILURE() << "accepted";
        } catch (const ObservationUnavailable& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    // Two categories in storage and inventory: only inventory rows are compared.
    EXPECT_NO_THROW(bag_stock(json::array({item("달걀", 1), item("달걀", 1, false, "storage", "Food")})));

    for (const json& bad : {json(0), json(-3), json(2.5), json(true), json("10"), json()}) {
        EXPECT_EQ(failure([&] { validate_quantity(bad); }), "여행자 간식 제작 횟수는 양수 정수여야 합니다.") << bad;
    }
    EXPECT_EQ(validate_quantity(7), 7);
}

TEST(SnackSelectionRoute, TheShippedRouteIsTheDefaultAndABadOneIsRefusedBeforeInput) {
    const std::vector<SelectionStep> standard = {
        {"snack.menu", "snack.tab"}, {"snack.list", "snack.food"}, {"snack.list", "snack.recipe"}};
    EXPECT_EQ(selection_route(*fixtures::shipped_rules()), standard);
    EXPECT_EQ(selection_route(*fixtures::rule_snapshot(json::object())), standard);  // absent: the default

    const json tab = {{"scene", "snack.menu"}, {"role", "snack.tab"}};
    const json recipe = {{"scene", "snack.list"}, {"role", "snack.recipe"}};
    json twelve = json::array();
    for (int i = 0; i < 11; ++i) twelve.push_back(tab);
    twelve.push_back(recipe);
    json thirteen = twelve;
    thirteen.push_back(recipe);
    const struct {
        const char* name;
        json route;
        bool accepted;
    } cases[] = {
        {"one step", json::array({recipe}), true},
        {"twelve steps, pairs repeated", twelve, true},
        {"thirteen steps", thirteen, false},
        {"empty", json::array(), false},
        {"another role", json::array({tab, {{"scene", "snack.list"}, {"role", "snack.category.all"}}}), false},
        {"a role of another scene", json::array({{{"scene", "snack.list"}, {"role", "snack.tab"}}}), false},
        {"a step with more fields", json::array({{{"scene", "snack.menu"}, {"role", "snack.tab"}, {"wait", 1}}}), false},
        {"a bare role", json::array({"snack.tab"}), false},
        {"not a list", json{{"scene", "snack.menu"}, {"role", "snack.tab"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::RuleParts parts;
        parts.routes = {{"snack.select.prepared", c.route}};
        const RuleSnapshotPtr rules = fixtures::rule_snapshot(parts);
        if (c.accepted) {
            EXPECT_EQ(selection_route(*rules).size(), c.route.size());
        } else {
            EXPECT_EQ(failure([&] { selection_route(*rules); }), "간식 준비 선택 규칙의 scene/role이 잘못되었습니다.");
        }
    }
}

// ---- the craft on a prepared window ----

const NormalizedRegion RECIPE_BUTTON{0.62, 0.80, 0.74, 0.86};
const NormalizedRegion MATERIALS_HEADING{0.60, 0.30, 0.80, 0.34};
const NormalizedRegion RESULT_BODY{0.42, 0.86, 0.58, 0.93};
const NormalizedRegion RECIPE_TITLE{0.60, 0.18, 0.80, 0.26};

cv::Rect box_of(const NormalizedRegion& r) {
    return cv::Rect(static_cast<int>(r[0] * 1920), static_cast<int>(r[1] * 1080), static_cast<int>((r[2] - r[0]) * 1920),
                    static_cast<int>((r[3] - r[1]) * 1080));
}

using Desk = BasicPopupDesk<dungeon::DungeonAutomation>;

// The recipe detail as this route shows it: the green craft button and the
// bright materials heading; and the green result window.
fixtures::FrameBuilder recipe_frame() {
    fixtures::FrameBuilder b(1920, 1080, {30, 34, 44});
    b.rect(box_of(RECIPE_BUTTON), {60, 190, 80});
    b.centred_text("제작하기", box_of(RECIPE_BUTTON), 28, {250, 250, 250});
    b.rect(box_of(MATERIALS_HEADING), {235, 235, 235});
    b.centred_text("여행자 간식", box_of(RECIPE_TITLE), 36, {240, 240, 240});
    return b;
}
fixtures::FrameBuilder result_frame() {
    fixtures::FrameBuilder b(1920, 1080, {30, 34, 44});
    b.rect(box_of(RESULT_BODY), {60, 190, 80});
    return b;
}

// The route of the variant, scripted: it shows the recipe as it opens it and
// owns what it selected, as the real route does.
class ScriptedSnack final : public TravelSnack {
public:
    ScriptedSnack(Desk& desk) : TravelSnack(desk.service), desk_(desk) {}
    std::vector<std::string> journal;
    int interrupted_opens = 0;

    void route_open_recipe() override {
        journal.push_back("open");
        if (interrupted_opens > 0) {
            --interrupted_opens;
            throw InputInterrupted("사용자 입력");
        }
        desk_.show(recipe_frame());
        recipe_owner_ = route_context();
    }
    void route_set_batch_count(std::int64_t quantity) override {
        journal.push_back("count " + std::to_string(quantity));
        batch_owner_ = route_context();
    }
    CoordinateRef craft_target() override { return desk_.runtime->prepared_ref("popup.dismiss", "popup.cooperative.dismiss", {{"kind", "cooperative"}}); }
    CoordinateRef result_target() override { return desk_.runtime->prepared_ref("popup.dismiss", "popup.attendance.dismiss", {{"kind", "attendance"}}); }
    NormalizedRegion region(std::string_view id, const GameFrame*) override {
        if (id == "ocr.snack.recipe.button") return RECIPE_BUTTON;
        if (id == "ocr.snack.materials") return MATERIALS_HEADING;
        if (id == "ocr.snack.result.body") return RESULT_BODY;
        if (id == "ocr.snack.recipe.title") return RECIPE_TITLE;
        return {0.0, 0.0, 0.1, 0.05};  // the menu header: nothing drawn there
    }
    void validate_layout() override { journal.push_back("layout"); }

private:
    Desk& desk_;
};

// The game: the crafting press adds the batch to the bag and shows the result
// window; its confirm shows the recipe again; ESC returns to the field.
struct SnackDesk {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    Desk d{fixtures::PopupPoolOptions{}, 0.5, &tool};
    ScriptedSnack snack{d};
    json rows;
    int craft_presses = 0;
    int confirm_presses = 0;
    int escapes = 0;
    bool receipt_before_press = false;
    std::function<void()> on_check;
    static constexpr const char* GAME_TICK = "(게임 반응)";
    std::int64_t crafted_per_press = -1;  // -1: the stored batch

    explicit SnackDesk(json bag = json::array({item("달걀", 3), item("달걀", 2, true), item("고기", 8), item("여행자 간식", 1)}))
        : rows(std::move(bag)) {
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands",
                                    {{{"Command", "get_activity"}}, {{"Command", "get_items"}}, {{"Command", "get_craftable_items"}}}}});
        craftable({{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", true}}})}});
        publish();
        d.show_hud_field();
        // The game answers a press while the job goes on observing: each
        // check lets it react to what was sent since.
        d.service.set_check_bound([this] {
            d.on_status(GAME_TICK);
            if (on_check) on_check();
        });
        d.react = [this](const SentPress& press) {
            if (press.what == "popup.cooperative.dismiss") {
                ++craft_presses;
                const json pending = d.store.snapshot().value("snack_pending", json());
                receipt_before_press = pending.is_object() && pending.value("action", "") == "craft";
                const std::int64_t made = crafted_per_press >= 0 ? crafted_per_press : pending.value("quantity", 0);
                add("여행자 간식", made);
                add("달걀", -made);
                add("고기", -made);
                d.show(result_frame());
            } else if (press.what == "popup.attendance.dismiss") {
                ++confirm_presses;
                d.show(recipe_frame());
            } else if (press.what == "ESC") {
                ++escapes;
                d.show_hud_field();
            }
        };
    }
    void craftable(const json& answer) { cli.live("get_craftable_items", answer); }
    void publish() { cli.live("get_items", json{{"items", rows}}); }
    // Adds to (or takes from) the first unlocked inventory row of `name`.
    void add(const char* name, std::int64_t n) {
        for (json& row : rows) {
            if (row["DisplayName"] == name && row["IsLocked"] == false && row["Location"] == "inventory") {
                row["Count"] = row["Count"].get<std::int64_t>() + n;
                break;
            }
        }
        publish();
    }
    json state(const char* key) { return d.store.snapshot().value(key, json()); }
    bool has_line(std::string_view text) const { return std::find(d.lines.begin(), d.lines.end(), text) != d.lines.end(); }
};

TEST(SnackCraft, ACraftOfTenMakesTheMaterialsBatchWithOneReceiptedPressAndLeavesNoReceipt) {
    SnackDesk desk;
    const json after = desk.snack.craft(10);
    EXPECT_EQ(after["여행자 간식"]["total"], 4);
    EXPECT_EQ(desk.snack.journal, (std::vector<std::string>{"layout", "open", "count 3"}));
    EXPECT_EQ(desk.craft_presses, 1);
    EXPECT_TRUE(desk.receipt_before_press);
    EXPECT_EQ(desk.confirm_presses, 1);
    EXPECT_EQ(desk.escapes, 1);
    EXPECT_TRUE(desk.state("snack_pending").is_null());
    EXPECT_TRUE(desk.state("snack_cleanup").is_null());
    EXPECT_TRUE(desk.has_line("던전 밖 · 여행자 간식 3회 제작 (요청 10회) · 잠금 없는 보유 재료만 사용"));
    EXPECT_TRUE(desk.has_line("여행자 간식 3회 제작 · 실제 3개 획득 확인 · 가방 4개 · 기존 작업으로 복귀"));
    EXPECT_EQ(desk.d.store.snapshot()["run"].value("snack_quantity", -1), 4);
}

TEST(SnackCraft, NoMaterialsOrNoRecipeReturnsTheStockWithoutInput) {
    const struct {
        const char* name;
        json rows;
        json craftable;
        std::string line;
    } cases[] = {
        {"eggs all locked", json::array({item("달걀", 3, true), item("고기", 8), item("여행자 간식", 1)}), nullptr,
         "여행자 간식 재료 부족 · 잠금 없는 달걀·고기로 제작 가능한 수량 0 · 제작 입력 없이 보유 재고 사용"},
        {"crafting locked", json::array({item("달걀", 3), item("고기", 8), item("여행자 간식", 1)}),
         {{"craftingUnlocked", false}}, "여행자 간식 제작 불가/미해금 확인 · 제작 입력 없이 보유 재고 사용"},
        {"not craftable", json::array({item("달걀", 3), item("고기", 8), item("여행자 간식", 1)}),
         {{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", false}}})}},
         "여행자 간식 제작 불가/미해금 확인 · 제작 입력 없이 보유 재고 사용"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnackDesk desk(c.rows);
        if (!c.craftable.is_null()) desk.craftable(c.craftable);
        const json after = desk.snack.craft(10);
        EXPECT_EQ(after["여행자 간식"]["total"], 1);
        EXPECT_TRUE(desk.snack.journal.empty());
        EXPECT_EQ(desk.d.g.desktop->program_inputs().size(), 0u);
        EXPECT_TRUE(desk.has_line(c.line));
    }
}

TEST(SnackCraft, TheCraftableAnswerIsReadStrictly) {
    const struct {
        const char* name;
        json answer;
        std::optional<bool> craftable;  // nothing: retried as unknown
    } cases[] = {
        {"craftable", {{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", true}}})}}, true},
        {"locked", {{"craftingUnlocked", false}}, false},
        {"row says no", {{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", false}}})}}, false},
        {"two rows", {{"craftingUnlocked", true}, {"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", true}},
                                                                           {{"DisplayName", "여행자 간식"}, {"Craftable", true}}})}},
         std::nullopt},
        {"no row", {{"craftingUnlocked", true}, {"items", json::array()}}, std::nullopt},
        {"unlock unknown", {{"items", json::array({{{"DisplayName", "여행자 간식"}, {"Craftable", true}}})}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnackDesk desk;
        desk.craftable(c.answer);
        if (c.craftable) {
            EXPECT_EQ(desk.snack.craftable(), *c.craftable);
        } else {
            EXPECT_THROW(desk.snack.craftable(), ObservationUnavailable);
        }
    }
}

TEST(SnackReceipts, AStoredReceiptIsSettledWithoutASecondCraftPress) {
    const json before = stock_record(1, 5, 2, 8);
    // The craft already showed in the bag: a cleanup, no craft.
    {
        SnackDesk desk(json::array({item("달걀", 0), item("달걀", 2, true), item("고기", 5), item("여행자 간식", 4)}));
        desk.d.store.set_snack_pending({{"action", "craft"}, {"before", before}, {"quantity", 3}});
        desk.d.show(result_frame());
        const json after = desk.snack.reconcile_pending();
        EXPECT_EQ(after["여행자 간식"]["total"], 4);
        EXPECT_EQ(desk.craft_presses, 0);
        EXPECT_EQ(desk.confirm_presses, 1);
        EXPECT_EQ(desk.escapes, 1);
        EXPECT_TRUE(desk.state("snack_pending").is_null());
        EXPECT_TRUE(desk.state("snack_cleanup").is_null());
        EXPECT_TRUE(desk.has_line("이전 간식 3회 제작 · 실제 3개 획득 확인 · 같은 소비 입력 재전송 없음"));
    }
    // An unchanged count while the result window shows: proven with a gain of 0.
    {
        SnackDesk desk(json::array({item("달걀", 3), item("달걀", 2, true), item("고기", 8), item("여행자 간식", 1)}));
        desk.d.store.set_snack_pending({{"action", "craft"}, {"before", before}, {"quantity", 3}});
        desk.d.show(result_frame());
        const json after = desk.snack.reconcile_pending();
        EXPECT_EQ(after["여행자 간식"]["total"], 1);
        EXPECT_EQ(desk.craft_presses, 0);
        EXPECT_TRUE(desk.has_line("이전 간식 3회 제작 · 실제 0개 획득 확인 · 같은 소비 입력 재전송 없음"));
        EXPECT_TRUE(desk.state("snack_cleanup").is_null());
    }
    // An older bag-use receipt is archived, never replayed; the craft goes on.
    {
        SnackDesk desk;
        const json use = {{"action", "use"}, {"before", before}, {"slot", 3}};
        desk.d.store.set_snack_pending(use);
        desk.snack.craft(10);
        const json archived = desk.state("legacy_snack_use");
        EXPECT_EQ(archived["receipt"], use);
        EXPECT_EQ(archived["outcome"], "unverified");
        EXPECT_EQ(archived["replayed"], false);
        EXPECT_TRUE(desk.has_line("이전 간식 가방 사용 미확인 기록 보존 · 기존 클릭 재전송 없음 · 새 실행은 2분 후 B 시도"));
        EXPECT_EQ(desk.craft_presses, 1);
    }
    // A malformed receipt ends the job with its message and stays stored.
    for (const json& bad : {json{{"action", "craft"}}, json{{"action", "eat"}, {"before", before}}, json("craft")}) {
        SCOPED_TRACE(bad.dump());
        SnackDesk desk;
        desk.d.store.set_snack_pending(bad);
        EXPECT_EQ(failure([&] { desk.snack.craft(10); }), "이전 간식 소비 기록 형식 확인 필요 · 자동 재전송 없음");
        EXPECT_EQ(desk.state("snack_pending"), bad);
        EXPECT_EQ(desk.craft_presses, 0);
    }
}

TEST(SnackReceipts, AnUnprovenCraftIsOnlyObservedNeverPressedAgain) {
    // The press never took effect: the route keeps reading the stock, and a
    // stop ends it with the receipt kept.
    SnackDesk desk;
    const json receipt = {{"action", "craft"}, {"before", stock_record(1, 5, 2, 8)}, {"quantity", 3}};
    desk.d.store.set_snack_pending(receipt);
    desk.d.show(recipe_frame());
    int checks = 0;
    desk.on_check = [&] {
        if (++checks > 40) desk.d.service.stop();
    };
    EXPECT_THROW(desk.snack.craft(10), Cancelled);
    EXPECT_EQ(desk.craft_presses, 0);
    EXPECT_EQ(desk.state("snack_pending"), receipt);
}

TEST(SnackResult, TheAcknowledgementEndsWithoutAClickOnASteadyRecipeAfterFiveSeconds) {
    SnackDesk desk;
    desk.d.store.set_snack_pending({{"action", "craft"}, {"before", stock_record(1, 5, 2, 8)}, {"quantity", 3}});
    desk.d.store.complete_snack_craft(stock_record(4, 2, 2, 5));
    desk.d.show(recipe_frame());
    const base::MonoTime started = desk.d.g.now();
    desk.snack.finish_craft_result();
    EXPECT_EQ(desk.confirm_presses, 0);
    EXPECT_GE(desk.d.g.now() - started, std::chrono::seconds(5));
    // The menu is then closed with one ESC.
    desk.snack.close_owned();
    EXPECT_EQ(desk.escapes, 1);
}

TEST(SnackResult, TheResultWindowTestNeedsTheGreenBodyAndAnOwnedCraft) {
    SnackDesk desk;
    desk.d.show(result_frame());
    const GameFrame green = desk.d.service.capture_frame();
    EXPECT_FALSE(desk.snack.result_ready(green));  // no craft of this route
    desk.d.store.set_snack_pending({{"action", "craft"}, {"before", stock_record(1, 5, 2, 8)}, {"quantity", 3}});
    EXPECT_TRUE(desk.snack.result_ready(green));
    // A bright frame that is not green enough under the shipped thresholds.
    fixtures::FrameBuilder pale(1920, 1080, {30, 34, 44});
    pale.rect(box_of(RESULT_BODY), {200, 230, 210});
    desk.d.show(pale);
    EXPECT_FALSE(desk.snack.result_ready(desk.d.service.capture_frame()));
}

}  // namespace
}  // namespace mini_torvek::snack
