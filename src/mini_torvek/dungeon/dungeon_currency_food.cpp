// The dungeon job's two side duties: the end on proven currency exhaustion
// (the official balance read in an unchanged observation context, with a
// zero balance, a shortage message or an entry price above it) and the
// periodic food key with the travel-snack stock watch.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/dungeon_currency.hpp"
#include "mini_torvek/dungeon/dungeon_waits.hpp"
#include "mini_torvek/dungeon/source_snack_port.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/dungeon/snack.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;
namespace dc = dungeon_currency;

inline constexpr std::string_view MSG_BALANCE_UNREAD = "던전 재화 조회 미확인 · 소진으로 처리하지 않음 · ";
inline constexpr std::string_view MSG_CONTEXT_UNCONFIRMED = "던전 재화 수량/관측 문맥 미확인 · 소진으로 처리하지 않음";
inline constexpr std::string_view MSG_FOOD_INTERRUPTED =
    "음식 B 입력 결과 미확인 · 같은 입력 재전송 없이 다음 사용 주기 유지 · ";
inline constexpr std::string_view MSG_SNACK_AND_MATERIALS_EMPTY =
    "여행자 간식·제작 재료 소진 · 사용자 설정에 따라 음식 없이 던전 반복 계속";
inline constexpr std::string_view TRAVEL_SNACK = snack::SNACK;
inline constexpr std::string_view SNACK_MATERIALS[] = {"달걀", "고기"};
constexpr std::int64_t LOW_SNACK_STOCK = 2;
constexpr base::Seconds FOOD_INTERVAL{120.0};

base::Duration food_interval() { return std::chrono::duration_cast<base::Duration>(FOOD_INTERVAL); }

std::int64_t count_of(const json& stock, std::string_view item, const char* field) {
    if (!stock.is_object()) return 0;
    const auto row = stock.find(std::string(item));
    if (row == stock.end() || !row->is_object()) return 0;
    const auto value = row->find(field);
    return value != row->end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

json run_record(Store* store) {
    if (!store) return json::object();
    const json run = store->snapshot().value("run", json::object());
    return run.is_object() ? run : json::object();
}

}  // namespace

json SnackPort::stock() { throw std::logic_error("this snack port reads no stock"); }

// ---- the currency end ----

void DungeonAutomation::check_dungeon_balance() { check_currency_evidence(nullptr, true); }
void DungeonAutomation::check_dungeon_currency() { check_currency_evidence(); }
void DungeonAutomation::check_dungeon_entry_currency() { check_currency_evidence(); }
void DungeonAutomation::check_dungeon_refusal(const GameFrame& frame, const ObservationContext& context) {
    check_currency_evidence(&frame, false, true, context);
}

std::vector<adaptive_ui::TextBox> DungeonAutomation::currency_modal_rows(const GameFrame& frame) {
    if (!ocr()) return {};
    const RuleSnapshotPtr snapshot = rules();
    return adaptive_ui::read_rows(*snapshot, *ocr(), frame, common_observation::common_modal_roi(*this, *snapshot, &frame));
}

std::vector<adaptive_ui::TextBox> DungeonAutomation::currency_footer_rows(const GameFrame& frame) {
    return entry_port().footer_rows(frame);
}

std::unique_ptr<SnackPort> DungeonAutomation::make_snack_port() { return make_travel_snack_port(*this); }

void DungeonAutomation::check_currency_evidence(const GameFrame* frame, bool balance_only, bool refusal_only,
                                                std::optional<ObservationContext> context) {
    if (!stops_on_currency_exhaustion()) return;
    const std::optional<std::string_view> currency = dc::currency_name(dungeon().module.value_or("dungeon"));
    if (!currency) return;
    if (!context) context = dungeon_observation_context();
    bool shortage = false;
    if (refusal_only) {
        if (!frame) return;
        shortage = dc::explicit_shortage(currency_modal_rows(*frame), *currency);
        if (!shortage) return;
    }
    check();
    auto* tool = dynamic_cast<Connector*>(connector());
    if (!tool) return;  // no game tool: no official balance
    json rows;
    try {
        tool->require_command("get_currencies");
        rows = tool->read("get_currencies", {}, base::Seconds::zero());
    } catch (const Cancelled&) {
        throw;
    } catch (const GameClientClosed&) {
        throw;
    } catch (const CoordinatePreparationRequired&) {
        throw;
    } catch (const MiniError& e) {
        status(std::string(MSG_BALANCE_UNREAD) + e.what());
        return;
    }
    check();
    const std::optional<std::int64_t> balance = dc::current_balance(rows, *currency);
    if (!balance || !same_dungeon_observation(context)) {
        status(MSG_CONTEXT_UNCONFIRMED);
        return;
    }
    json evidence = {{"currency", std::string(*currency)}, {"balance", *balance}};
    if (*balance == 0) {
        evidence["basis"] = dc::BASIS_ZERO;
        throw dc::DungeonCurrencyExhausted(evidence);
    }
    if (balance_only) return;
    if (shortage) {
        evidence["basis"] = dc::BASIS_REFUSAL;
        throw dc::DungeonCurrencyExhausted(evidence);
    }
    coordinate_step();
    std::optional<GameFrame> captured;
    if (!frame) frame = &captured.emplace(capture_frame());
    const std::optional<std::int64_t> cost = dc::current_entry_cost(currency_footer_rows(*frame));
    if (cost && *balance < *cost && same_dungeon_observation(context)) {
        evidence["basis"] = dc::BASIS_PRICE;
        evidence["cost"] = *cost;
        throw dc::DungeonCurrencyExhausted(evidence);
    }
}

std::optional<std::int64_t> DungeonAutomation::currency_guarded(std::int64_t completed, bool at_result,
                                                                const std::function<void()>& step) {
    try {
        step();
    } catch (const dc::DungeonCurrencyExhausted& e) {
        return finish_currency_exhausted(completed, e.evidence(), at_result);
    }
    return std::nullopt;
}

std::int64_t DungeonAutomation::finish_currency_exhausted(std::int64_t completed, const json& evidence, bool at_result) {
    if (at_result) adaptive_result_action("exit");
    store()->set_run({{"completed", completed}, {"state", "complete_currency_exhausted"}, {"currency_exhausted", evidence}});
    status(evidence.value("currency", std::string()) + " 소진 확인 · 완료 " + std::to_string(completed) +
           " · 무료 입장/재전송 없이 종료");
    return completed;
}

// ---- the food key ----

void DungeonAutomation::dungeon_food_step(const json& activity, const GameFrame& frame, std::string_view signal) {
    maybe_abyss_food(activity, frame, signal);
}

void DungeonAutomation::maybe_abyss_food(const json& activity, const GameFrame& frame, std::string_view signal) {
    if (!food_next_at_ || clock().monotonic_now() < *food_next_at_ || signal != "unknown") return;
    const std::optional<std::string> state = dungeon_state(activity);
    if (state && (*state == "Completed" || *state == "Complete" || *state == "Result" || *state == "Cleared" ||
                  *state == "Finished")) {
        return;
    }
    if (result_sequence_playing(activity) || activity_flag(activity, "IsDead", "combatState") ||
        activity_flag(activity, "IsDialoguePlaying", "dialogue") || activity_flag(activity, "IsWaitingForSelection", "dialogue")) {
        return;
    }
    if (!field_ready(frame)) return;
    check();
    if (snack_) {
        if (snack_empty_wait()) return;
        const json stock = snack_->stock();
        const std::int64_t total = count_of(stock, TRAVEL_SNACK, "total");
        status("여행자 간식 사용 시점 수량 확인 · 가방 " + std::to_string(total) + "개");
        store()->set_run({{"snack_quantity", total}});
        bool craftable = true;
        for (const std::string_view material : SNACK_MATERIALS) {
            craftable = craftable && count_of(stock, material, "total") > count_of(stock, material, "locked");
        }
        const bool stop_on_empty = run_record(store()).value("stop_on_snack_empty", true) == true;
        if ((total <= LOW_SNACK_STOCK && craftable) || (total == 0 && stop_on_empty)) mark_snack_restock();
        if (total == 0) {
            snack_empty_wait_ = snack_restock_due_;
            food_next_at_ = clock().monotonic_now() + food_interval();
            if (!snack_restock_due_) status(MSG_SNACK_AND_MATERIALS_EMPTY);
            return;
        }
    }
    // Set before the key, so an interrupted press waits for the next period.
    food_next_at_ = clock().monotonic_now() + food_interval();
    try {
        const CoordinateSequence sequence = coordinate_sequence();
        if (!input("key", std::string("B"))) return;
    } catch (const InputInterrupted& e) {
        status(std::string(MSG_FOOD_INTERRUPTED) + e.what());
        return;
    }
    food_next_at_ = clock().monotonic_now() + food_interval();
    ++abyss_food_presses_;
    store()->set_run({{"abyss_food_presses", abyss_food_presses_}});
    status(std::string(snack_ ? TRAVEL_SNACK : std::string_view("던전 음식")) + " B 입력 · 누적 " +
           std::to_string(abyss_food_presses_) + "회 · 다음 2분 뒤 (사용 제한 중 무반응은 정상 · 섭취/효과 미판독)");
}

void DungeonAutomation::start_food_timer() { food_next_at_ = clock().monotonic_now() + food_interval(); }

void DungeonAutomation::mark_snack_restock() {
    snack_restock_due_ = true;
    store()->set_run({{"snack_restock_due", true}});
    const json batch = run_record(store()).value("snack_batch_count", json(10));
    const std::int64_t count = batch.is_number_integer() ? batch.get<std::int64_t>() : 10;
    status("여행자 간식 2개 이하 · 이번 던전 완료 후 나가기 → 최대 " + std::to_string(count) + "회 제작 예약 (보유 재료 범위)");
}

}  // namespace mini_torvek::dungeon
