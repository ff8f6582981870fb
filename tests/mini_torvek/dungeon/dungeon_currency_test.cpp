// The end of a paid dungeon run on proven currency exhaustion, and the food
// key with the travel-snack stock watch: the evidence readers on rows as the
// tool and the OCR give them, and the service's checks on a prepared window
// with the game tool answering (a real child process).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/dungeon_currency.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "mini_torvek/window/service_desk.hpp"
#include "run_destinations.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
using adaptive_ui::TextBox;
namespace dc = dungeon_currency;

TextBox ocr_row(std::string text, NormalizedRegion region, double score = 0.95) { return {std::move(text), region, score}; }

// ---- the readers ----

TEST(DungeonCurrencyReaders, TheBalanceIsTheOneWholeAmountOfTheCurrency) {
    const struct {
        const char* name;
        json rows;
        std::optional<std::int64_t> balance;
    } cases[] = {
        {"one row", json::array({{{"DisplayName", "은동전"}, {"Amount", 29}}, {{"DisplayName", "골드"}, {"Amount", 5}}}), 29},
        {"zero", json::array({{{"DisplayName", "은동전"}, {"Amount", 0}}}), 0},
        {"listed twice", json::array({{{"DisplayName", "은동전"}, {"Amount", 3}}, {{"DisplayName", "은동전"}, {"Amount", 3}}}),
         std::nullopt},
        {"negative", json::array({{{"DisplayName", "은동전"}, {"Amount", -1}}}), std::nullopt},
        {"boolean", json::array({{{"DisplayName", "은동전"}, {"Amount", true}}}), std::nullopt},
        {"fractional", json::array({{{"DisplayName", "은동전"}, {"Amount", 2.5}}}), std::nullopt},
        {"text", json::array({{{"DisplayName", "은동전"}, {"Amount", "3"}}}), std::nullopt},
        {"absent", json::array({{{"DisplayName", "골드"}, {"Amount", 3}}}), std::nullopt},
        {"not a list", json{{"DisplayName", "은동전"}, {"Amount", 3}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dc::current_balance(c.rows, "은동전"), c.balance);
    }
    // The exact display name, spaces included.
    EXPECT_EQ(dc::current_balance(json::array({{{"DisplayName", "마족 공물"}, {"Amount", 4}}}), "마족 공물"), 4);
}

TEST(DungeonCurrencyReaders, ThePriceIsTheSingleNumberOnTheEntryButtonsLine) {
    const NormalizedRegion label{0.80, 0.90, 0.90, 0.95};
    const struct {
        const char* name;
        std::vector<TextBox> rows;
        std::optional<std::int64_t> price;
    } cases[] = {
        {"one row, price before the label", {ocr_row("30 입장하기", label)}, 30},
        {"a separate value row left of the label", {ocr_row("30", {0.76, 0.90, 0.79, 0.95}), ocr_row("입장하기", label)}, 30},
        {"the same caption read twice on one box", {ocr_row("30 입장하기", label), ocr_row("30입장하기", {0.801, 0.901, 0.899, 0.949})}, 30},
        {"two different numbers on the baseline", {ocr_row("30", {0.70, 0.90, 0.74, 0.95}), ocr_row("31", {0.76, 0.90, 0.79, 0.95}),
                                                   ocr_row("입장하기", label)},
         std::nullopt},
        {"two separate labels", {ocr_row("30 입장하기", label), ocr_row("30 입장하기", {0.10, 0.90, 0.20, 0.95})}, std::nullopt},
        {"a number right of the label", {ocr_row("입장하기", label), ocr_row("30", {0.92, 0.90, 0.96, 0.95})}, std::nullopt},
        {"a number on another line", {ocr_row("입장하기", label), ocr_row("30", {0.76, 0.80, 0.79, 0.85})}, std::nullopt},
        {"a balance elsewhere only", {ocr_row("입장하기", label), ocr_row("1234", {0.76, 0.90, 0.79, 0.95})}, std::nullopt},
        {"zero", {ocr_row("0 입장하기", label)}, std::nullopt},
        {"a low score", {ocr_row("30 입장하기", label, 0.81)}, std::nullopt},
        {"no label", {ocr_row("30", {0.76, 0.90, 0.79, 0.95})}, std::nullopt},
        {"four digits in the label", {ocr_row("1000 입장하기", label)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dc::current_entry_cost(c.rows), c.price);
    }
}

TEST(DungeonCurrencyReaders, AShortageIsTheCurrencyNamedAsShortOnAConfidentRow) {
    const NormalizedRegion modal{0.3, 0.4, 0.7, 0.5};
    const struct {
        const char* text;
        double score;
        const char* currency;
        bool shortage;
    } cases[] = {
        {"은동전이 부족합니다.", 0.9, "은동전", true},
        {"은동전이 부족합니다.", 0.8, "은동전", false},
        {"은동전이 부족합니다.", 0.85, "은동전", true},
        {"입장에 필요한 은동전가 모자랍니다", 0.9, "은동전", true},
        {"은동전 부족", 0.9, "은동전", true},
        {"은동전이 부족", 0.9, "은동전", true},
        {"은동전 부족 이벤트 안내", 0.9, "은동전", false},
        {"마족공물이 부족하여 입장할 수 없습니다", 0.9, "마족 공물", true},
        {"골드가 부족합니다", 0.9, "은동전", false},
        {"은동전을 사용합니다", 0.9, "은동전", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dc::explicit_shortage({ocr_row(c.text, modal, c.score)}, c.currency), c.shortage);
    }
}

// ---- the service ----

using Journal = std::vector<std::string>;

class StockedSnack final : public SnackPort {
public:
    explicit StockedSnack(Journal& journal) : journal_(journal) {}
    json reconcile_pending() override { return nullptr; }
    json craft(std::int64_t count) override {
        journal_.push_back("craft " + std::to_string(count));
        return {{"total", 0}, {"locked", 0}};
    }
    json stock() override {
        journal_.push_back("stock");
        return current;
    }
    json current = json::object();

private:
    Journal& journal_;
};

// The service with its screen steps scripted; the currency checks and the
// food step run for real.
class CurrencyRun final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    Journal journal;
    std::optional<bool> stop;  // set: replaces the run's own flag
    std::vector<TextBox> modal_rows;
    std::vector<TextBox> footer_rows;
    std::function<void()> on_footer_read;
    bool hud = true;
    StockedSnack* snack = nullptr;
    bool with_snack = false;

    bool stops_on_currency_exhaustion() const override { return stop ? *stop : DungeonAutomation::stops_on_currency_exhaustion(); }
    std::vector<TextBox> currency_modal_rows(const GameFrame&) override { return modal_rows; }
    std::vector<TextBox> currency_footer_rows(const GameFrame&) override {
        journal.push_back("footer");
        if (on_footer_read) on_footer_read();
        return footer_rows;
    }
    bool field_ready(const GameFrame&) override { return hud; }
    void prepare_dungeon_admission(const AdmissionRequest& request) override {
        journal.push_back("admit");
        if (request.first_entry) check_dungeon_entry_currency();
        journal.push_back("press");
    }
    WaitOutcome wait_dungeon_started() override { return WaitOutcome::seen; }
    WaitOutcome wait_dungeon_result() override { return WaitOutcome::seen; }
    bool adaptive_result_action(std::string_view action) override {
        journal.push_back(std::string(action));
        return true;
    }
    bool send_result_retry() override {
        journal.push_back("retry");
        return true;
    }
    std::string open_abyss_list_from_result() override { return "list"; }
    void wait_owned_field() override { journal.push_back("field"); }
    bool result_has_other() override { return true; }
    std::unique_ptr<SnackPort> make_snack_port() override {
        if (!with_snack) return nullptr;
        auto port = std::make_unique<StockedSnack>(journal);
        snack = port.get();
        return port;
    }
};

json balance_of(std::int64_t amount) { return json::array({{{"DisplayName", "은동전"}, {"Amount", amount}}}); }

struct CurrencyDesk {
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    BasicPopupDesk<CurrencyRun> d{fixtures::PopupPoolOptions{}, 0.5, &tool};
    CurrencyRun& s = d.service;

    CurrencyDesk() {
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}, {{"Command", "get_currencies"}}}}});
        s.monitor_options.source_factory = [](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> {
            throw std::runtime_error("no capture");
        };
        d.show_field();
        s.dungeon().module = "dungeon";
        // A known input stamp, long before the checks.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(10));
    }
    std::size_t currency_reads() const { return cli.starts("get_currencies").size(); }
    bool has_line(std::string_view text) const { return std::find(d.lines.begin(), d.lines.end(), text) != d.lines.end(); }
    json run() { return d.store.snapshot().value("run", json::object()); }
    // The evidence the check raised, or null.
    json raised(const std::function<void()>& check) {
        try {
            check();
        } catch (const dc::DungeonCurrencyExhausted& e) {
            EXPECT_EQ(std::string(e.what()), e.evidence().value("currency", std::string()) + " 소진 확인");
            return e.evidence();
        }
        return nullptr;
    }
};

const NormalizedRegion ENTRY_LABEL{0.80, 0.90, 0.90, 0.95};
const NormalizedRegion MODAL_ROW{0.3, 0.45, 0.7, 0.5};

TEST(DungeonCurrencyCheck, ItRaisesOnlyOnAReadableBalanceWithZeroPriceOrShortage) {
    const struct {
        const char* name;
        std::int64_t balance;
        bool balance_only;
        std::vector<TextBox> footer;
        json evidence;
    } cases[] = {
        {"zero balance", 0, true, {}, {{"currency", "은동전"}, {"balance", 0}, {"basis", "official_cli_zero"}}},
        {"balance only, above zero", 5, true, {ocr_row("30 입장하기", ENTRY_LABEL)}, nullptr},
        {"price 30 above balance 29", 29, false, {ocr_row("30 입장하기", ENTRY_LABEL)},
         {{"currency", "은동전"}, {"balance", 29}, {"basis", "current_entry_price_and_official_balance"}, {"cost", 30}}},
        {"price 30 with balance 30", 30, false, {ocr_row("30 입장하기", ENTRY_LABEL)}, nullptr},
        {"two prices", 5, false, {ocr_row("30", {0.70, 0.90, 0.74, 0.95}), ocr_row("31", {0.76, 0.90, 0.79, 0.95}), ocr_row("입장하기", ENTRY_LABEL)},
         nullptr},
        {"two labels", 5, false, {ocr_row("30 입장하기", ENTRY_LABEL), ocr_row("30 입장하기", {0.1, 0.9, 0.2, 0.95})}, nullptr},
        {"no footer text", 5, false, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurrencyDesk desk;
        desk.s.stop = true;
        desk.cli.live("get_currencies", balance_of(c.balance));
        desk.s.footer_rows = c.footer;
        EXPECT_EQ(desk.raised([&] { desk.s.check_currency_evidence(nullptr, c.balance_only); }), c.evidence);
        EXPECT_EQ(desk.currency_reads(), 1u);
        // The balance-only check never reads the screen.
        EXPECT_EQ(std::count(desk.s.journal.begin(), desk.s.journal.end(), "footer"), c.balance_only || c.balance == 0 ? 0 : 1);
        EXPECT_EQ(desk.d.g.desktop->program_inputs().size(), 0u);
    }
}

TEST(DungeonCurrencyCheck, AnUnreadableBalanceOrAChangedContextIsReportedAndNeverExhaustion) {
    const struct {
        const char* name;
        json answer;
        bool user_clicks;
        std::string line;
    } cases[] = {
        {"listed twice", json::array({{{"DisplayName", "은동전"}, {"Amount", 0}}, {{"DisplayName", "은동전"}, {"Amount", 0}}}),
         false, "던전 재화 수량/관측 문맥 미확인 · 소진으로 처리하지 않음"},
        {"amount -1", balance_of(-1), false, "던전 재화 수량/관측 문맥 미확인 · 소진으로 처리하지 않음"},
        {"amount boolean", json::array({{{"DisplayName", "은동전"}, {"Amount", false}}}), false,
         "던전 재화 수량/관측 문맥 미확인 · 소진으로 처리하지 않음"},
        {"a user click between the frame and the read", balance_of(0), true,
         "던전 재화 수량/관측 문맥 미확인 · 소진으로 처리하지 않음"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurrencyDesk desk;
        desk.s.stop = true;
        desk.cli.live("get_currencies", c.answer);
        const ObservationContext context = desk.s.dungeon_observation_context();
        const GameFrame frame = desk.s.capture_frame();
        if (c.user_clicks) {
            desk.d.g.clock.advance(std::chrono::milliseconds(5));
            desk.d.g.desktop->user_click(desk.d.g.now(), 40, 40);
        }
        desk.s.modal_rows = {ocr_row("은동전이 부족합니다", MODAL_ROW, 0.9)};
        EXPECT_EQ(desk.raised([&] { desk.s.check_currency_evidence(&frame, false, true, context); }), nullptr);
        EXPECT_TRUE(desk.has_line(c.line));
    }
    // A tool that lacks the currency read: reported with its message, no end.
    CurrencyDesk desk;
    desk.s.stop = true;
    desk.cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}}}});
    EXPECT_EQ(desk.raised([&] { desk.s.check_dungeon_balance(); }), nullptr);
    EXPECT_TRUE(std::any_of(desk.d.lines.begin(), desk.d.lines.end(), [](const std::string& line) {
        return line.rfind("던전 재화 조회 미확인 · 소진으로 처리하지 않음 · ", 0) == 0;
    }));
}

TEST(DungeonCurrencyCheck, TheRefusalOnlyCheckNeedsAConfidentShortageRowOnTheFrame) {
    for (const double score : {0.9, 0.8}) {
        SCOPED_TRACE(score);
        CurrencyDesk desk;
        desk.s.stop = true;
        desk.cli.live("get_currencies", balance_of(5));
        desk.s.footer_rows = {ocr_row("30 입장하기", ENTRY_LABEL)};  // never read by this check
        const ObservationContext context = desk.s.dungeon_observation_context();
        const GameFrame frame = desk.s.capture_frame();
        desk.s.modal_rows = {ocr_row("은동전이 부족합니다", MODAL_ROW, score)};
        const json evidence = desk.raised([&] { desk.s.check_dungeon_refusal(frame, context); });
        if (score == 0.9) {
            EXPECT_EQ(evidence, (json{{"currency", "은동전"}, {"balance", 5}, {"basis", "current_refusal_and_official_balance"}}));
        } else {
            EXPECT_EQ(evidence, nullptr);
            EXPECT_EQ(desk.currency_reads(), 0u);  // no shortage: nothing read at all
        }
        EXPECT_EQ(std::count(desk.s.journal.begin(), desk.s.journal.end(), "footer"), 0);
    }
}

TEST(DungeonCurrencyCheck, WithoutTheStopFlagOrACurrencyNothingIsRead) {
    const struct {
        const char* module;
        bool stop;
    } cases[] = {{"dungeon", false}, {"abyss", true}, {"vanguard", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        CurrencyDesk desk;
        desk.s.stop = c.stop;
        desk.s.dungeon().module = c.module;
        desk.cli.live("get_currencies", balance_of(0));
        desk.s.check_dungeon_balance();
        desk.s.check_dungeon_entry_currency();
        EXPECT_EQ(desk.currency_reads(), 0u);
    }
}

TEST(DungeonCurrencyEnd, AwayFromAResultItEndsWithTheEvidenceAndNoExit) {
    for (const bool at_result : {false, true}) {
        SCOPED_TRACE(at_result);
        CurrencyDesk desk;
        desk.s.stop = true;
        desk.d.store.begin_run("dungeon", "sig", {{"completed", 0}, {"state", "running"}});
        desk.cli.live("get_currencies", balance_of(0));
        const auto ended = desk.s.currency_guarded(3, at_result, [&] { desk.s.check_dungeon_balance(); });
        EXPECT_EQ(ended, std::optional<std::int64_t>(3));
        EXPECT_EQ(desk.run().value("state", ""), "complete_currency_exhausted");
        EXPECT_EQ(desk.run().value("completed", -1), 3);
        EXPECT_EQ(desk.run()["currency_exhausted"], (json{{"currency", "은동전"}, {"balance", 0}, {"basis", "official_cli_zero"}}));
        EXPECT_EQ(desk.s.journal, at_result ? Journal{"exit"} : Journal{});
        EXPECT_TRUE(desk.has_line("은동전 소진 확인 · 완료 3 · 무료 입장/재전송 없이 종료"));
    }
    // No exhaustion: the step's own way on.
    CurrencyDesk desk;
    desk.s.stop = true;
    desk.cli.live("get_currencies", balance_of(4));
    EXPECT_EQ(desk.s.currency_guarded(1, true, [&] { desk.s.check_dungeon_balance(); }), std::nullopt);
}

DungeonJob paid_job(const char* mode) {
    DungeonJob job;
    job.module = "dungeon";
    job.mode = mode_of(mode).value();
    job.repetitions = 3;
    job.destination = destination_of(runs::RUN_BARI);
    return job;
}

TEST(DungeonCurrencyEnd, AZeroBalanceBeforeTheFirstEntryEndsTheJobBeforeAnyInput) {
    CurrencyDesk desk;
    desk.cli.live("get_currencies", balance_of(0));
    const auto completed = desk.s.dungeon(paid_job("currency_exhausted"));
    EXPECT_EQ(completed, std::optional<std::int64_t>(0));
    EXPECT_EQ(desk.s.journal, Journal{});  // no admission, no Exit
    EXPECT_EQ(desk.run().value("state", ""), "complete_currency_exhausted");
    EXPECT_EQ(desk.d.g.desktop->program_inputs().size(), 0u);
}

TEST(DungeonCurrencyEnd, TheCountModeOfAPaidDungeonReadsNoCurrency) {
    CurrencyDesk desk;
    desk.cli.live("get_currencies", balance_of(0));
    EXPECT_EQ(desk.s.dungeon(paid_job("count")), std::optional<std::int64_t>(3));
    EXPECT_EQ(desk.currency_reads(), 0u);
    EXPECT_EQ(std::count(desk.s.journal.begin(), desk.s.journal.end(), "press"), 3);
}

// ---- the food key ----

json food_activity() { return {{"Dungeon", {{"State", "InProgress"}}}}; }

using FoodDesk = BasicServiceDesk<CurrencyRun>;

std::size_t b_presses(FoodDesk& d) {
    std::size_t n = 0;
    for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
        n += in.kind == platform::RecordedInput::Kind::key && in.vk == 'B' && !(in.flags & platform::KEYEVENTF_KEYUP);
    }
    return n;
}

// A food run's service: the run record as the loop starts it, the timer
// started, and the first use due.
void start_food(FoodDesk& d, bool snack = false) {
    d.s.sync_geometry();
    d.store.begin_run("dungeon", "sig", {{"stop_on_snack_empty", true}, {"snack_batch_count", 10}, {"completed", 0}});
    d.s.with_snack = snack;
    d.s.start_food_timer();
    d.g.clock.advance(std::chrono::seconds(121));
}

TEST(DungeonFood, NoKeyOnAResultAMatchingAHudlessOrADeadFrame) {
    const struct {
        const char* name;
        json activity;
        const char* signal;
        bool hud;
        bool due;
        std::size_t presses;
    } cases[] = {
        {"a run in progress with the HUD", food_activity(), "unknown", true, true, 1},
        {"before the period ends", food_activity(), "unknown", true, false, 0},
        {"a result frame", food_activity(), "result", true, true, 0},
        {"a matching frame", food_activity(), "matching", true, true, 0},
        {"a frame without the HUD", food_activity(), "unknown", false, true, 0},
        {"dead", {{"Dungeon", {{"State", "InProgress"}}}, {"combatState", {{"IsDead", true}}}}, "unknown", true, true, 0},
        {"a dialogue", {{"Dungeon", {{"State", "InProgress"}}}, {"dialogue", {{"IsDialoguePlaying", true}}}}, "unknown", true, true, 0},
        {"a cleared run", {{"Dungeon", {{"State", "Cleared"}}}}, "unknown", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoodDesk d;
        start_food(d);
        if (!c.due) d.g.clock.advance(std::chrono::seconds(-2));
        d.s.hud = c.hud;
        const GameFrame frame = d.s.capture_frame();
        d.s.dungeon_food_step(c.activity, frame, c.signal);
        EXPECT_EQ(b_presses(d), c.presses);
        EXPECT_EQ(d.s.abyss_food_presses(), static_cast<std::int64_t>(c.presses));
        if (c.presses == 1) {
            EXPECT_EQ(d.store.snapshot()["run"].value("abyss_food_presses", 0), 1);
            EXPECT_EQ(d.s.food_next_at(), d.g.now() + std::chrono::seconds(120));
            EXPECT_TRUE(d.has_line("던전 음식 B 입력 · 누적 1회 · 다음 2분 뒤 (사용 제한 중 무반응은 정상 · 섭취/효과 미판독)"));
        }
    }
}

TEST(DungeonFood, AnInterruptedKeyIsNotCountedNorSentAgainInItsPeriod) {
    FoodDesk d;
    start_food(d);
    int refusals = 1;
    d.ownership = [&] {
        if (refusals-- > 0) throw InputInterrupted("사용자 입력");
    };
    const GameFrame frame = d.s.capture_frame();
    d.s.dungeon_food_step(food_activity(), frame, "unknown");
    EXPECT_EQ(b_presses(d), 0u);
    EXPECT_EQ(d.s.abyss_food_presses(), 0);
    EXPECT_TRUE(d.has_line("음식 B 입력 결과 미확인 · 같은 입력 재전송 없이 다음 사용 주기 유지 · 사용자 입력"));
    // The rest of the period passes without a key; the next period sends one.
    d.g.clock.advance(std::chrono::seconds(119));
    d.s.dungeon_food_step(food_activity(), frame, "unknown");
    EXPECT_EQ(b_presses(d), 0u);
    d.g.clock.advance(std::chrono::seconds(2));
    d.s.dungeon_food_step(food_activity(), frame, "unknown");
    EXPECT_EQ(b_presses(d), 1u);
    EXPECT_EQ(d.s.abyss_food_presses(), 1);
}

json snack_stock(std::int64_t snacks, std::int64_t eggs, std::int64_t locked_eggs, std::int64_t meat) {
    return {{"여행자 간식", {{"total", snacks}, {"locked", 0}}},
            {"달걀", {{"total", eggs}, {"locked", locked_eggs}}},
            {"고기", {{"total", meat}, {"locked", 0}}}};
}

TEST(DungeonFood, TheSnackStockReservesARestockWhenLowAndCraftable) {
    const struct {
        const char* name;
        json stock;
        bool stop_on_empty;
        bool reserved;
        std::size_t presses;
    } cases[] = {
        {"2 left with materials", snack_stock(2, 5, 2, 8), true, true, 1},
        {"2 left, eggs all locked", snack_stock(2, 3, 3, 8), true, false, 1},
        {"3 left with materials", snack_stock(3, 5, 0, 8), true, false, 1},
        {"none left, no materials, stop chosen", snack_stock(0, 0, 0, 0), true, true, 0},
        {"none left, no materials, go on", snack_stock(0, 0, 0, 0), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoodDesk d;
        start_food(d, true);
        d.store.set_run({{"stop_on_snack_empty", c.stop_on_empty}});
        std::unique_ptr<SnackPort> port = d.s.make_snack_port();
        d.s.snack->current = c.stock;
        d.s.install_snack_port(std::move(port));
        const GameFrame frame = d.s.capture_frame();
        d.s.dungeon_food_step(food_activity(), frame, "unknown");
        EXPECT_EQ(d.s.snack_restock_due(), c.reserved);
        EXPECT_EQ(d.store.snapshot()["run"].value("snack_restock_due", false), c.reserved);
        EXPECT_EQ(b_presses(d), c.presses);
        EXPECT_EQ(d.store.snapshot()["run"]["snack_quantity"], c.stock["여행자 간식"]["total"]);
        EXPECT_EQ(d.s.food_next_at(), d.g.now() + std::chrono::seconds(120));
        if (c.reserved) {
            EXPECT_TRUE(d.has_line("여행자 간식 2개 이하 · 이번 던전 완료 후 나가기 → 최대 10회 제작 예약 (보유 재료 범위)"));
        }
        if (c.presses == 0 && !c.reserved) {
            EXPECT_TRUE(d.has_line("여행자 간식·제작 재료 소진 · 사용자 설정에 따라 음식 없이 던전 반복 계속"));
        }
        if (c.presses == 1) {
            EXPECT_TRUE(d.has_line("여행자 간식 B 입력 · 누적 1회 · 다음 2분 뒤 (사용 제한 중 무반응은 정상 · 섭취/효과 미판독)"));
        }
        // An empty stock waiting for its trip reads nothing more.
        if (c.stock["여행자 간식"]["total"] == 0 && c.reserved) {
            d.g.clock.advance(std::chrono::seconds(121));
            d.s.dungeon_food_step(food_activity(), frame, "unknown");
            EXPECT_EQ(std::count(d.s.journal.begin(), d.s.journal.end(), "stock"), 1);
        }
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
