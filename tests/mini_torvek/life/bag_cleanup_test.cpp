// Material bag cleanup: the stock it may sell (unlocked units in the bag
// above the kept count; storage never counts) and the run around the
// receipt that guards the confirming press.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/bag_stand_in.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/bag_cleanup.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

json row(const std::string& name, int count, bool locked, const std::string& location = "inventory") {
    return {{"DisplayName", name}, {"Category", "Ingredient"}, {"Count", count}, {"Location", location}, {"IsLocked", locked}};
}

TEST(BagCleanupStock, OnlyUnlockedBagUnitsAboveTheKeptCount) {
    const json bag{row("달걀", 70, false), row("달걀", 30, true), row("달걀", 500, false, "account_storage"),
                   row("밀", 50, true)};
    const struct {
        std::string name;
        std::int64_t keep;
        std::int64_t before, locked, quantity;
    } cases[] = {
        {"달걀", 10, 100, 30, 70},   // the locked ones stay
        {"달걀", 80, 100, 30, 20},   // the kept count binds
        {"달걀", 100, 100, 30, 0},
        {"달걀", 2147483647, 100, 30, 0},
        {"밀", 0, 50, 50, 0},        // all locked
        {"사과", 0, 0, 0, 0},        // not in the bag
    };
    for (const auto& c : cases) {
        const json stock = sale_stock(bag, c.name, "Ingredient", c.keep);
        EXPECT_EQ(stock["before_count"], c.before) << c.name << " " << c.keep;
        EXPECT_EQ(stock["locked"], c.locked) << c.name;
        EXPECT_EQ(stock["quantity"], c.quantity) << c.name << " " << c.keep;
        EXPECT_EQ(stock["keep"], c.keep);
        EXPECT_EQ(stock["kind"], "bag_cleanup");
    }
    // Bad parameters and rows are refused with their messages.
    EXPECT_NE(fixtures::error_text([&] { sale_stock(bag, "달걀", "Ingredient", -1); }), "<nothing thrown>");
    EXPECT_EQ(fixtures::error_text([&] { sale_stock(json::object(), "달걀", "Ingredient", 1); }), "재고 목록 형식 오류");
}

// ---- the run, over a scripted bag screen ----

// The bag screen as a script: records the steps the runner took, what the
// receipt held when the confirming press would have gone out, and fails the
// receipt's validation as often as asked.
struct ScriptedBag final : PreparedBagPort {
    using PreparedBagPort::PreparedBagPort;
    std::vector<std::string> steps;
    std::vector<json> receipt_at_press;  // the stored receipt right after the before-sale hook
    int failing_validations = 0;
    std::optional<std::uint32_t> stamp = 7u;
    std::function<json()> stored;

    void begin_context() override { steps.push_back("context"); }
    bool current() override { return true; }
    std::optional<std::uint32_t> input_stamp() override { return stamp; }
    void validate_receipt(std::optional<std::uint32_t>) override {
        receipt_at_press.push_back(stored());
        if (failing_validations > 0) {
            --failing_validations;
            throw InputInterrupted(MSG_BAG_RECEIPT_CHANGED);
        }
    }
    void open_search(const std::string& name) override { steps.push_back("search " + name); }
    std::string observe_item(const std::string&) override { return "bag.result.cell.0"; }
    void sell(const std::string& cell, std::int64_t quantity, const std::function<void()>& before_sale,
              const std::function<void()>& after_sale) override {
        steps.push_back("sell " + cell + " " + std::to_string(quantity) + " " + policy.value("action", ""));
        before_sale();
        steps.push_back("confirm");
        after_sale();
        steps.push_back("close");
    }
    void close_pending() override { steps.push_back("close pending"); }
};

struct CleanupDesk {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}}};
    ScriptedBag bag{desk.d.service};
    explicit CleanupDesk(const json& rows) {
        desk.cli.reply("get_items", json{{"items", rows}});
        bag.stored = [this] { return receipt(); };
        desk.d.service.set_task_identity("task-1");
    }
    json receipt() {
        const json doc = desk.d.store.snapshot();
        return doc.contains("bag_cleanup_pending") ? doc["bag_cleanup_pending"] : json();
    }
    json run_record() { return desk.d.store.snapshot().value("run", json::object()); }
    json run(const std::string& name, std::int64_t keep) { return BagCleanup(desk.d.service, bag).run(name, "Ingredient", keep); }
};

TEST(BagCleanupRun, NothingToSellCompletesWithItsReasonAndNoInput) {
    const struct {
        std::string name;
        json rows;
        std::int64_t keep;
        std::string_view reason;
    } cases[] = {
        {"달걀", json::array({row("달걀", 50, true)}), 0, REASON_LOCKED},
        {"달걀", json::array({row("달걀", 10, false)}), 10, REASON_KEPT},
        {"달걀", json::array({row("달걀", 40, false, "character_storage")}), 0, REASON_KEPT},  // storage only
        {"산딸기", json::array({row("산딸기", 40, false)}), 0, REASON_UNAVAILABLE},
    };
    for (const auto& c : cases) {
        CleanupDesk t(c.rows);
        const json result = t.run(c.name, c.keep);
        EXPECT_EQ(result, (json{{"state", "complete"}, {"quantity", 0}, {"reason", c.reason}})) << c.name;
        EXPECT_TRUE(t.bag.steps.empty()) << c.name;
        EXPECT_TRUE(t.desk.d.presses().empty()) << c.name;
        EXPECT_EQ(t.run_record().value("reason", ""), c.reason);
        EXPECT_EQ(t.run_record().value("state", ""), "complete");
        EXPECT_TRUE(t.receipt().is_null());
    }
}

TEST(BagCleanupRun, AMaterialWithoutARuleEndsBeforeAnyInputWithNothingStored) {
    CleanupDesk t(json::array({row("은행잎", 40, false)}));
    EXPECT_NE(fixtures::error_text([&] { t.run("은행잎", 0); }).find(MSG_MATERIAL_NO_RULE), std::string::npos);
    EXPECT_TRUE(t.bag.steps.empty());
    EXPECT_TRUE(t.receipt().is_null());
}

TEST(BagCleanupRun, TheReceiptIsWrittenBeforeTheConfirmingPressAndSettledAfter) {
    const struct {
        std::string name;
        std::string action;
    } cases[] = {{"달걀", "sell"}, {"밀", "discard"}};
    for (const auto& c : cases) {
        CleanupDesk t(json::array({row(c.name, 35, false), row(c.name, 5, true)}));
        const json result = t.run(c.name, 10);
        EXPECT_EQ(result, (json{{"state", "complete"}, {"requested_quantity", 30}, {"input_completed", true}}));
        EXPECT_EQ(t.bag.steps, (std::vector<std::string>{"context", "search " + c.name,
                                                         "sell bag.result.cell.0 30 " + c.action, "confirm", "close"}));
        ASSERT_EQ(t.bag.receipt_at_press.size(), 1u);
        EXPECT_EQ(t.bag.receipt_at_press[0],
                  (json{{"kind", "bag_cleanup"}, {"name", c.name}, {"category", "Ingredient"}, {"keep", 10},
                        {"before_count", 40}, {"quantity", 30}, {"task_identity", "task-1"}, {"phase", "sale_attempted"},
                        {"action", c.action}}));
        EXPECT_TRUE(t.receipt().is_null());
        const json run = t.run_record();
        EXPECT_EQ(run.value("state", ""), "complete");
        EXPECT_EQ(run.value("completed", 0), 1);
        EXPECT_EQ(run.value("requested_quantity", 0), 30);
        EXPECT_EQ(run.value("reason", ""), std::string(REASON_DONE) + std::string(REASON_UNVERIFIED));
    }
}

TEST(BagCleanupRun, UserInputWhileTheReceiptIsWrittenRemovesItClosesTheBagAndReadsTheStockAgain) {
    CleanupDesk t(json::array({row("달걀", 35, false)}));
    t.bag.failing_validations = 1;
    const json result = t.run("달걀", 10);
    EXPECT_EQ(result.value("requested_quantity", 0), 25);
    // The first tape stopped before its confirm; the bag was closed and the
    // whole tape ran again on a fresh stock.
    EXPECT_EQ(t.bag.steps, (std::vector<std::string>{"context", "search 달걀", "sell bag.result.cell.0 25 sell",
                                                     "close pending", "context", "search 달걀",
                                                     "sell bag.result.cell.0 25 sell", "confirm", "close"}));
    EXPECT_EQ(std::count(t.bag.steps.begin(), t.bag.steps.end(), "confirm"), 1);
    EXPECT_EQ(static_cast<int>(t.desk.cli.starts("get_items").size()), 2);
    EXPECT_TRUE(t.receipt().is_null());
}

TEST(BagCleanupRun, AStoredReceiptOnlyClosesTheBagAndCompletesInResumedMode) {
    for (const std::string phase : {"sale_attempted", "close_pending"}) {
        CleanupDesk t(json::array({row("달걀", 10, false)}));
        t.desk.d.store.set_bag_cleanup_pending({{"kind", "bag_cleanup"}, {"name", "달걀"}, {"category", "Ingredient"},
                                                {"keep", 10}, {"before_count", 35}, {"quantity", 25},
                                                {"task_identity", "task-1"}, {"phase", phase}, {"action", "sell"}});
        const json result = t.run("달걀", 10);
        EXPECT_EQ(result, (json{{"state", "complete"}, {"requested_quantity", 25}, {"input_completed", phase == "close_pending"}}));
        EXPECT_EQ(t.bag.steps, std::vector<std::string>{"close pending"});
        EXPECT_EQ(static_cast<int>(t.desk.cli.starts("get_items").size()), 0);
        EXPECT_EQ(t.run_record().value("reason", ""), std::string(REASON_RESUMED) + std::string(REASON_UNVERIFIED));
        EXPECT_TRUE(t.receipt().is_null());
        // A second run of the item finds nothing pending and reads the stock.
        EXPECT_EQ(t.run("달걀", 10).value("reason", ""), REASON_KEPT);
        EXPECT_EQ(std::count(t.bag.steps.begin(), t.bag.steps.end(), "confirm"), 0);
    }
}

TEST(BagCleanupRun, AReceiptOfAnotherSaleOrWithAnImpossibleQuantityRefusesToResume) {
    const json base{{"kind", "bag_cleanup"}, {"name", "달걀"}, {"category", "Ingredient"}, {"keep", 10},
                    {"before_count", 35}, {"quantity", 25}, {"task_identity", "task-1"}, {"phase", "sale_attempted"},
                    {"action", "sell"}};
    const struct {
        std::string field;
        json value;
        std::int64_t keep;
        std::string_view error;
    } cases[] = {
        {"quantity", 25, 11, MSG_BAG_OTHER_RECEIPT},      // another kept count
        {"task_identity", "task-2", 10, MSG_BAG_OTHER_RECEIPT},
        {"quantity", 26, 10, MSG_BAG_BAD_RECEIPT},        // more than before_count - keep
        {"quantity", 0, 10, MSG_BAG_BAD_RECEIPT},
        {"phase", "sold", 10, MSG_BAG_BAD_RECEIPT},
    };
    for (const auto& c : cases) {
        CleanupDesk t(json::array({row("달걀", 35, false)}));
        json receipt = base;
        receipt[c.field] = c.value;
        t.desk.d.store.set_bag_cleanup_pending(receipt);
        EXPECT_EQ(fixtures::error_text([&] { t.run("달걀", c.keep); }), c.error) << c.field;
        EXPECT_TRUE(t.bag.steps.empty());
        EXPECT_EQ(t.receipt(), receipt);
    }
}

// ---- the bag screen on the shipped 1080p pool ----

struct BagScreenDesk {
    fixtures::ToolDesk desk;
    PreparedBagPort port{desk.d.service};
    const PreparedRecord& record(std::string_view scene, const std::string& role, const json& state = json::object()) {
        const PreparedRecord* r = find_prepared_role(desk.d.runtime->prepared_bundle(scene, state), role);
        EXPECT_NE(r, nullptr) << role;
        return *r;
    }
    // Where each program click went down.
    std::vector<std::pair<double, double>> downs() {
        std::vector<std::pair<double, double>> out;
        for (const fixtures::SentPress& p : desk.d.presses()) {
            if (p.what.empty() || !std::isdigit(static_cast<unsigned char>(p.what[0]))) out.emplace_back(p.x, p.y);
        }
        return out;
    }
    // Whether click `i` landed inside the prepared click area of each role, in order.
    void expect_clicks(const std::vector<std::pair<std::string, std::string>>& roles, const json& detail_state) {
        const auto sent = downs();
        ASSERT_EQ(sent.size(), roles.size());
        for (std::size_t i = 0; i < roles.size(); ++i) {
            const auto& [scene, role] = roles[i];
            const Rect area = *record(scene, role, scene == "bag.detail" ? detail_state : json::object()).click_rect();
            EXPECT_TRUE(sent[i].first >= area.left() && sent[i].first < area.right() && sent[i].second >= area.top() &&
                        sent[i].second < area.bottom())
                << i << " " << role;
        }
    }
};

TEST(PreparedBagPort, TheSearchTapeClicksThePreparedBagControlsInOrder) {
    BagScreenDesk t;
    t.desk.d.show_hud_field();
    t.port.begin_context();
    t.port.open_search("달걀");
    t.expect_clicks({{"bag.cleanup", "bag.open"},
                     {"bag.cleanup", "bag.items"},
                     {"bag.cleanup", "bag.materials"},
                     {"bag.cleanup", "bag.search"},
                     {"bag.cleanup", "bag.reset"},
                     {"bag.cleanup", "bag.apply"}},
                    json());
    // The shipped focus key went out once, between the reset and the apply.
    const std::vector<std::string> keys = [&] {
        std::vector<std::string> out;
        for (const fixtures::SentPress& p : t.desk.d.presses()) {
            if (!p.what.empty() && std::isdigit(static_cast<unsigned char>(p.what[0]))) out.push_back(p.what);
        }
        return out;
    }();
    EXPECT_EQ(t.record("bag.cleanup", "bag.reset").metadata().value("search_focus_key", ""), "F");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "70"), 1);
}

TEST(PreparedBagPort, EveryShippedMaterialThatSellsOrDiscardsHasItsPreparedDetailButton) {
    BagScreenDesk t;
    const json rules = json::parse(fixtures::read_text(fixtures::shipped_resources() / "bag-cleanup-materials.json"));
    for (const auto& [name, entry] : rules.at("materials").items()) {
        const json rule = item_rule(name);
        const std::string action = rule.value("action", "");
        if (action == "unavailable") continue;
        const PreparedRecord* button =
            find_prepared_role(t.desk.d.runtime->prepared_bundle("bag.detail", {{"ordered_roles", rule.at("detail_roles")}}),
                               "bag." + action);
        EXPECT_TRUE(button && button->click_rect()) << name;
    }
}

TEST(PreparedBagPort, TheItemIsTheOneResultCellWhoseLabelReadsItsName) {
    BagScreenDesk t;
    fixtures::FrameBuilder frame(1920, 1080, {30, 30, 40});
    const auto label_at = [&](int cell, const std::string& text) {
        const json roi = t.record("bag.cleanup", "bag.result.cell." + std::to_string(cell)).metadata().at("label_roi");
        frame.text(text, cv::Point(static_cast<int>(roi[0].get<double>() * 1920) + 2, static_cast<int>(roi[1].get<double>() * 1080) + 2),
                   14, {240, 240, 240});
    };
    label_at(0, "밀");
    label_at(1, "달걀말이");
    label_at(3, "달걀");
    t.desk.d.show(frame);
    EXPECT_EQ(t.port.observe_item("달걀"), "bag.result.cell.3");
    EXPECT_EQ(t.port.observe_item("밀"), "bag.result.cell.0");
    EXPECT_TRUE(t.downs().empty());
}

TEST(PreparedBagPort, TheSaleFollowsTheMaterialsRuleAndItsConfirmingPressCarriesTheHooks) {
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> clicks;
        std::size_t confirming;  // index of the press that performs the sale
    } cases[] = {
        {"사과",  // sell with a warning: the warning comes before the quantity
         {{"bag.cleanup", "bag.result.cell.2"}, {"bag.detail", "bag.sell"}, {"bag.warning", "bag.warning.confirm"},
          {"bag.sale", "bag.quantity"}, {"bag.sale", "bag.confirm"}, {"bag.cleanup", "bag.close"}},
         4},
        {"밀",  // discard with a warning: the warning's confirm performs it
         {{"bag.cleanup", "bag.result.cell.2"}, {"bag.detail", "bag.discard"}, {"bag.sale", "bag.quantity"},
          {"bag.sale", "bag.confirm"}, {"bag.warning", "bag.warning.confirm"}, {"bag.cleanup", "bag.close"}},
         4},
        {"달걀",
         {{"bag.cleanup", "bag.result.cell.2"}, {"bag.detail", "bag.sell"}, {"bag.sale", "bag.quantity"},
          {"bag.sale", "bag.confirm"}, {"bag.cleanup", "bag.close"}},
         3},
    };
    for (const auto& c : cases) {
        BagScreenDesk t;
        t.desk.d.show_hud_field();
        t.port.policy = item_rule(c.name);
        std::optional<std::size_t> before_at, after_at;
        t.port.begin_context();
        t.port.sell("bag.result.cell.2", 25, [&] { before_at = t.downs().size(); }, [&] { after_at = t.downs().size(); });
        t.expect_clicks(c.clicks, {{"ordered_roles", t.port.policy.at("detail_roles")}});
        EXPECT_EQ(before_at, c.confirming) << c.name;   // right before the confirming press
        EXPECT_EQ(after_at, c.confirming + 1) << c.name;  // right after it
    }
}

// A whole cleanup on the desk: the bag scene shows the searched material in
// a result cell, and the tool's rows fall by the sold quantity once the
// confirming press landed.
TEST(BagCleanupRun, AWholeSaleOnTheShippedPoolConfirmsOnceAndLeavesTheKeptCount) {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}}};
    desk.cli.reply("get_items", json{{"items", json::array({row("달걀", 35, false)})}});
    desk.d.service.set_task_identity("task-1");
    const auto role_rect = [&](std::string_view scene, const std::string& role) {
        return *find_prepared_role(desk.d.runtime->prepared_bundle(scene, json::object()), role)->click_rect();
    };
    const json label = find_prepared_role(desk.d.runtime->prepared_bundle("bag.cleanup", json::object()), "bag.result.cell.1")
                           ->metadata()
                           .at("label_roi");
    fixtures::FrameBuilder bag(1920, 1080, {30, 30, 40});
    bag.text("달걀", cv::Point(static_cast<int>(label[0].get<double>() * 1920) + 2, static_cast<int>(label[1].get<double>() * 1080) + 2),
             14, {240, 240, 240});
    desk.d.show(bag);
    // The filter's apply button shares the dialog's confirm place: a confirm
    // counts once the quantity field was clicked.
    const Rect confirm = role_rect("bag.sale", "bag.confirm"), quantity = role_rect("bag.sale", "bag.quantity");
    const auto inside = [](const fixtures::SentPress& p, const Rect& r) {
        return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom();
    };
    int confirms = 0;
    bool dialog = false;
    desk.d.react = [&](const fixtures::SentPress& press) {
        dialog = dialog || inside(press, quantity);
        if (!dialog || !inside(press, confirm)) return;
        ++confirms;
        desk.cli.reply("get_items", json{{"items", json::array({row("달걀", 10, false)})}});
    };
    const json result = desk.d.service.bag_cleanup("달걀", "Ingredient", 10);
    EXPECT_EQ(result, (json{{"state", "complete"}, {"requested_quantity", 25}, {"input_completed", true}}));
    EXPECT_EQ(confirms, 1);
    EXPECT_FALSE(desk.d.store.snapshot().contains("bag_cleanup_pending") &&
                 !desk.d.store.snapshot()["bag_cleanup_pending"].is_null());
    EXPECT_EQ(desk.tool.inventory(), json::array({row("달걀", 10, false)}));
    // The last click closed the bag.
    const auto sent = desk.d.presses();
    ASSERT_FALSE(sent.empty());
    const Rect close = role_rect("bag.cleanup", "bag.close");
    EXPECT_TRUE(sent.back().x >= close.left() && sent.back().x < close.right() && sent.back().y >= close.top() &&
                sent.back().y < close.bottom());
}


// ---- the run on the reactive bag ----

TEST(BagCleanupScene, TheNameAndTheQuantityAreTypedAndTheSaleLandsOnceBehindItsReceipt) {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}}};
    fixtures::BagScene bag(desk, "달걀", 35);
    desk.d.service.set_task_identity("task-1");
    // What the Store held when the sale landed.
    json receipt_at_sale;
    desk.d.g.desktop->listen_inputs([&](const platform::RecordedInput&) {
        if (bag.confirms == 1 && receipt_at_sale.is_null()) {
            receipt_at_sale = desk.d.store.snapshot().value("bag_cleanup_pending", json::object());
        }
    });
    const json result = desk.d.service.bag_cleanup("달걀", "Ingredient", 10);
    EXPECT_EQ(result, (json{{"state", "complete"}, {"requested_quantity", 25}, {"input_completed", true}}));
    EXPECT_EQ(bag.search_text, "달걀");
    EXPECT_EQ(bag.quantity_text, "25");
    EXPECT_EQ(bag.confirms, 1);
    EXPECT_EQ(bag.sold, 25);
    EXPECT_EQ(receipt_at_sale.value("phase", ""), "sale_attempted");
    EXPECT_EQ(receipt_at_sale.value("quantity", -1), 25);
    EXPECT_EQ(receipt_at_sale.value("before_count", -1), 35);
    EXPECT_EQ(receipt_at_sale.value("task_identity", ""), "task-1");
    EXPECT_EQ(bag.screen, fixtures::BagScene::Screen::field);  // the bag was closed
    EXPECT_TRUE(desk.d.store.snapshot().value("bag_cleanup_pending", json(nullptr)).is_null());
    EXPECT_EQ(desk.tool.inventory(), json::array({fixtures::bag_row("달걀", 10)}));
}

TEST(BagCleanupScene, TheResultIsReadOnlyOnceTheGameIsBackInFront) {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}}};
    fixtures::BagScene bag(desk, "달걀", 35);
    PreparedBagPort port(desk.d.service);
    port.begin_context();
    port.open_search("달걀");
    ASSERT_EQ(bag.screen, fixtures::BagScene::Screen::results);
    // Another window takes the front and keeps it until the user comes back
    // to the game three seconds later.
    desk.d.g.cover({0, 0, 400, 300}, true);
    desk.d.g.desktop->refuse_foreground(1000);
    const int captures = desk.d.g.desktop->calls("BitBlt");
    const int clicks = static_cast<int>(desk.d.presses().size());
    int captures_while_away = -1;
    const base::MonoTime back = desk.d.g.in(3.0);
    desk.d.g.desktop->at(back, [&](platform::VirtualDesktop& d) {
        captures_while_away = d.calls("BitBlt") - captures;
        d.activate(desk.d.g.game.hwnd);
    });
    EXPECT_EQ(port.observe_item("달걀"), "bag.result.cell.1");
    EXPECT_EQ(captures_while_away, 0);
    EXPECT_GT(desk.d.g.desktop->calls("BitBlt"), captures);  // the reading came after
    EXPECT_GE(desk.d.g.now(), back);
    EXPECT_EQ(static_cast<int>(desk.d.presses().size()), clicks);  // waiting sends nothing
}

}  // namespace
}  // namespace mini_torvek::life
