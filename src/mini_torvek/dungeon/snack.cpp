#include "mini_torvek/dungeon/snack.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/adaptive_life.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::snack {

namespace {

using nlohmann::json;

inline constexpr std::string_view MSG_STOCK_FORM = "간식 재고 목록 형식 미확인";
inline constexpr std::string_view MSG_STOCK_CATEGORY = "간식 재고 품목 분류 중복: ";
inline constexpr std::string_view MSG_STOCK_COUNT = "간식 재고 수량/잠금 상태 미확인: ";
inline constexpr std::string_view MSG_NO_MATERIALS =
    "여행자 간식 재료 부족 · 잠금 없는 달걀·고기로 제작 가능한 수량 0 · 제작 입력 없이 보유 재고 사용";
inline constexpr std::string_view MSG_NOT_CRAFTABLE = "여행자 간식 제작 불가/미해금 확인 · 제작 입력 없이 보유 재고 사용";
inline constexpr std::string_view MSG_CRAFT_UNSENT = "간식 제작 입력 미전송 · 현재 메뉴 재확인";
inline constexpr std::string_view MSG_CRAFT_UNCERTAIN = "간식 제작 입력 결과 미확인 · 기존 제작 기록으로 결과 확인만 계속 · ";
inline constexpr std::string_view MSG_RESULT_SEEN = "간식 완료창 확인 · 수량 일치 검사 없이 확인/복귀 진행";
inline constexpr std::string_view MSG_RESULT_CLICK = "간식 제작 완료 확인 클릭 · 닫힘 재확인 (추가 제작 없음)";
inline constexpr std::string_view MSG_RESULT_FIELD = "간식 제작 완료 확인 후 기본화면 확인 · 제작 메뉴 탐색/닫기 없이 복귀";
inline constexpr std::string_view MSG_RESULT_WAIT = "간식 제작 결과 정리 · 완료창/확인 버튼 재관측 중 · 추가 제작 없음";
inline constexpr std::string_view MSG_MENU_ESC = "간식 제작 메뉴 닫기 · 기본화면을 확인한 뒤 같은 어비스로 복귀";
inline constexpr std::string_view MSG_CLEANUP_RESUME = "확정된 간식 제작의 완료창 정리 · 제작 입력 재전송 없음";
inline constexpr std::string_view MSG_LEGACY_USE = "이전 간식 가방 사용 미확인 기록 보존 · 기존 클릭 재전송 없음 · 새 실행은 2분 후 B 시도";
inline constexpr std::string_view MSG_POPUP_BEFORE = "간식 시작 전 팝업 전환 · 이전 기본화면 확인 갱신";

constexpr base::Seconds PROOF_READ_PAUSE{3.0};
constexpr base::Seconds SCREEN_PAUSE{1.0};
constexpr base::Seconds RECIPE_STEADY{2.0};
constexpr base::Seconds RECIPE_AFTER_START{5.0};
constexpr base::Seconds RESULT_REPORT_EVERY{10.0};

bool whole_nonnegative(const json& value) {
    return (value.is_number_integer() && value.get<std::int64_t>() >= 0) || value.is_number_unsigned();
}

std::int64_t field_count(const json& stock, std::string_view item, const char* field) {
    if (!stock.is_object()) return 0;
    const auto row = stock.find(std::string(item));
    if (row == stock.end() || !row->is_object()) return 0;
    const auto value = row->find(field);
    return value != row->end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

base::Duration span(base::Seconds seconds) { return std::chrono::duration_cast<base::Duration>(seconds); }


}  // namespace

// ---- the module's values ----

json bag_stock(const json& rows) {
    if (!rows.is_array()) throw ObservationUnavailable(MSG_STOCK_FORM);
    json stock = json::object();
    const auto record = [&](std::string_view name) {
        std::set<std::string> categories;
        std::int64_t total = 0;
        std::int64_t locked = 0;
        for (const json& row : rows) {
            if (!row.is_object()) continue;
            const auto display = row.find("DisplayName");
            if (display == row.end() || !display->is_string() || display->get_ref<const std::string&>() != name) continue;
            const auto location = row.find("Location");
            if (location == row.end() || *location != "inventory") continue;
            const auto category = row.find("Category");
            categories.insert(category == row.end() ? std::string("null") : category->dump());
            if (categories.size() > 1) throw ObservationUnavailable(std::string(MSG_STOCK_CATEGORY) + std::string(name));
            const auto count = row.find("Count");
            const auto is_locked = row.find("IsLocked");
            if (count == row.end() || !whole_nonnegative(*count) || is_locked == row.end() || !is_locked->is_boolean()) {
                throw ObservationUnavailable(std::string(MSG_STOCK_COUNT) + std::string(name));
            }
            const std::int64_t n = count->get<std::int64_t>();
            total += n;
            if (is_locked->get<bool>()) locked += n;
        }
        stock[std::string(name)] = {{"total", total}, {"locked", locked}};
    };
    record(SNACK);
    for (const std::string_view material : MATERIALS) record(material);
    return stock;
}

std::int64_t validate_quantity(const json& quantity) {
    if (!quantity.is_number_integer() || quantity.get<std::int64_t>() <= 0) throw MiniError(MSG_QUANTITY);
    return quantity.get<std::int64_t>();
}

std::int64_t validate_materials(const json& stock, std::int64_t quantity) {
    std::int64_t batch = quantity;
    for (const std::string_view material : MATERIALS) {
        batch = std::min(batch, std::max<std::int64_t>(0, field_count(stock, material, "total") - field_count(stock, material, "locked")));
    }
    return std::max<std::int64_t>(0, batch);
}

std::int64_t snack_total(const json& stock) { return field_count(stock, SNACK, "total"); }

std::vector<SelectionStep> selection_route(const RuleSnapshot& rules) {
    static const SelectionStep allowed[] = {
        {"snack.menu", "snack.tab"}, {"snack.list", "snack.food"}, {"snack.list", "snack.recipe"}};
    json fallback = json::array();
    for (const SelectionStep& step : allowed) fallback.push_back({{"scene", step.scene}, {"role", step.role}});
    const json route = execution_rules::route(rules, "snack.select.prepared", fallback);
    if (!route.is_array() || route.empty() || route.size() > MAX_SELECTION_STEPS) throw MiniError(MSG_SELECTION_ROUTE);
    std::vector<SelectionStep> steps;
    for (const json& entry : route) {
        if (!entry.is_object() || entry.size() != 2 || !entry.contains("scene") || !entry.contains("role") ||
            !entry["scene"].is_string() || !entry["role"].is_string()) {
            throw MiniError(MSG_SELECTION_ROUTE);
        }
        const SelectionStep step{entry["scene"].get<std::string>(), entry["role"].get<std::string>()};
        if (std::find(std::begin(allowed), std::end(allowed), step) == std::end(allowed)) throw MiniError(MSG_SELECTION_ROUTE);
        steps.push_back(step);
    }
    return steps;
}

// ---- observation helpers ----

TravelSnack::TravelSnack(AutomationService& service) : service_(service) {}
TravelSnack::~TravelSnack() = default;

Connector& TravelSnack::tool() {
    auto* tool = dynamic_cast<Connector*>(service_.connector());
    if (!tool) throw MiniError("게임 도구 연결이 없습니다.");
    return *tool;
}

base::Seconds TravelSnack::poll_interval() {
    return base::Seconds(execution_rules::number(*service_.rules(), "snack.observation.poll_interval", 1.0));
}
base::Seconds TravelSnack::report_interval() {
    return base::Seconds(execution_rules::number(*service_.rules(), "snack.observation.report_interval", 15.0));
}

void TravelSnack::pause_and_check() {
    service_.sleep(poll_interval());
    service_.check();
}

void TravelSnack::report_every(std::optional<base::MonoTime>& last, base::Seconds interval, const std::string& line) {
    const base::MonoTime now = service_.clock().monotonic_now();
    if (last && now - *last < span(interval)) return;
    last = now;
    service_.status(line);
}

GameFrame TravelSnack::capture() {
    GameWindow* game = service_.game_window();
    return game ? game->capture() : service_.window()->capture();
}

bool TravelSnack::foreground() {
    GameWindow* game = service_.game_window();
    return game && game->is_foreground();
}

DungeonScope TravelSnack::route_context() {
    DungeonScope scope = dungeon_execution::scope(service_, true);
    scope.run_signature.clear();
    scope.admission.clear();
    return scope;
}

Checkpoint TravelSnack::checkpoint() {
    Checkpoint taken;
    taken.scope = dungeon_execution::scope(service_, false);
    taken.scope.run_signature.clear();
    taken.scope.admission.clear();
    taken.input_stamp = last_input_stamp();
    if (const auto runtime = service_.ui_route_runtime()) {
        if (const auto snapshot = runtime->snapshot()) taken.snapshot_generation = snapshot->generation;
    }
    return taken;
}

bool TravelSnack::current(const Checkpoint& taken) {
    service_.check();
    return foreground() && checkpoint() == taken;
}

std::string TravelSnack::region_text(std::string_view id, const GameFrame& frame) {
    if (!service_.ocr()) return {};
    std::string text;
    for (const auto& row : adaptive_ui::read_rows(*service_.rules(), *service_.ocr(), frame, region(id, &frame))) {
        text += row.text;
    }
    return normalized(text);
}

json TravelSnack::stored(const char* key) {
    Store* store = service_.store();
    if (!store) return nullptr;
    const StoreHold held(*store);
    const auto& doc = held.document();
    const auto found = doc.find(key);
    return found == doc.end() ? json() : json(*found);
}

// ---- stock and the craftable check ----

json TravelSnack::stock() {
    return retry_observation(
        [&] {
            service_.check();
            const json rows = tool().inventory();
            json record = bag_stock(rows);
            service_.check();
            return record;
        },
        "간식 재고 조회 미확인");
}

bool TravelSnack::craftable() {
    const json answer = tool().read("get_craftable_items", CliArgument::text(std::string(SNACK)));
    if (!answer.is_object()) throw ObservationUnavailable("여행자 간식 제작 기능 미확인");
    const auto unlocked = answer.find("craftingUnlocked");
    if (unlocked != answer.end() && *unlocked == false) return false;
    const auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) throw ObservationUnavailable("여행자 간식 제작 가능 목록 미확인");
    const json* row = nullptr;
    int matches = 0;
    for (const json& item : *items) {
        if (item.is_object() && item.contains("DisplayName") && item["DisplayName"] == SNACK) {
            row = &item;
            ++matches;
        }
    }
    if (matches != 1) throw ObservationUnavailable("여행자 간식 제작 가능 항목 미확인");
    const auto craftable = row->find("Craftable");
    if (craftable != row->end() && *craftable == false) return false;
    if (unlocked == answer.end() || *unlocked != true || craftable == row->end() || *craftable != true) {
        throw ObservationUnavailable("여행자 간식 제작 가능 상태 미확인");
    }
    return true;
}

// ---- receipts ----

json TravelSnack::reconcile_pending() {
    if (!stored("snack_cleanup").is_null()) return resume_cleanup();
    const json receipt = stored("snack_pending");
    if (receipt.is_null()) return nullptr;
    if (!receipt.is_object() || !receipt.contains("action") || !(receipt["action"] == "use" || receipt["action"] == "craft") ||
        !receipt.contains("before") || !receipt["before"].is_object()) {
        throw MiniError(MSG_PENDING_FORM);
    }
    if (receipt["action"] == "use") {
        service_.store()->retire_legacy_snack_use();
        service_.status(MSG_LEGACY_USE);
        return nullptr;
    }
    return settle_craft(receipt, true);
}

json TravelSnack::settle_craft(const json& receipt, bool from_earlier_job) {
    const std::int64_t quantity = validate_quantity(receipt.contains("quantity") ? receipt["quantity"] : json(BATCH));
    const json& before = receipt["before"];
    const json after = retry_observation([&] { return wait_craft_delta(before); }, "간식 제작 결과 재확인");
    service_.store()->complete_snack_craft(after);
    craft_confirmed_ = true;
    const std::int64_t gained = snack_total(after) - snack_total(before);
    if (from_earlier_job) {
        service_.status("이전 간식 " + std::to_string(quantity) + "회 제작 · 실제 " + std::to_string(gained) +
                        "개 획득 확인 · 같은 소비 입력 재전송 없음");
        return resume_cleanup();
    }
    const json cleaned = resume_cleanup();
    service_.status("여행자 간식 " + std::to_string(quantity) + "회 제작 · 실제 " + std::to_string(gained) + "개 획득 확인 · 가방 " +
                    std::to_string(snack_total(after)) + "개 · 기존 작업으로 복귀");
    return cleaned;
}

json TravelSnack::resume_cleanup() {
    const json cleanup = stored("snack_cleanup");
    const bool good = cleanup.is_object() && cleanup.value("action", json()) == "craft" &&
                      cleanup.value("phase", json()) == "result_cleanup" && cleanup.contains("quantity") &&
                      cleanup["quantity"].is_number_integer() && cleanup["quantity"].get<std::int64_t>() > 0 &&
                      cleanup.contains("after") && cleanup["after"].is_object();
    if (!good) throw MiniError(MSG_CLEANUP_FORM);
    craft_confirmed_ = true;
    service_.status(MSG_CLEANUP_RESUME);
    retry_observation([&] { finish_craft_result(); }, "간식 완료창 정리 재확인");
    retry_observation([&] { close_owned(); }, "간식 제작 메뉴 닫기 재확인");
    service_.store()->clear_snack_cleanup();
    return cleanup["after"];
}

// ---- the craft ----

json TravelSnack::craft(const json& requested) {
    const std::int64_t asked = validate_quantity(requested);
    if (!stored("snack_cleanup").is_null()) return resume_cleanup();
    if (!stored("snack_pending").is_null()) {
        const json settled = reconcile_pending();
        if (!settled.is_null()) return settled;
    }
    craft_confirmed_ = false;
    const json before = stock();
    const std::int64_t quantity = validate_materials(before, asked);
    if (quantity == 0) {
        service_.status(MSG_NO_MATERIALS);
        return before;
    }
    tool().require_command("get_craftable_items");
    if (!retry_observation([&] { return craftable(); }, "간식 제작 가능 목록 재확인")) {
        service_.status(MSG_NOT_CRAFTABLE);
        return before;
    }
    retry_observation([&] { validate_layout(); }, "간식 준비 좌표 문맥 재확인");
    service_.status("던전 밖 · 여행자 간식 " + std::to_string(quantity) + "회 제작 (요청 " + std::to_string(asked) +
                    "회) · 잠금 없는 보유 재료만 사용");
    open_recipe();
    set_batch_count(quantity);
    send_craft(before, quantity);
    json receipt = stored("snack_pending");
    if (!receipt.is_object()) receipt = {{"action", "craft"}, {"before", before}, {"quantity", quantity}};
    return settle_craft(receipt, false);
}

void TravelSnack::send_craft(const json& before, std::int64_t quantity) {
    while (stored("snack_pending").is_null()) {
        try {
            const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
            InputOptions options;
            options.guard = [this] { return batch_owner_ && *batch_owner_ == route_context() && foreground(); };
            options.skip_if_guard_fails = true;
            options.before_send = [&] {
                service_.store()->set_snack_pending({{"action", "craft"}, {"before", before}, {"quantity", quantity}});
            };
            if (!service_.input("click", craft_target(), options)) throw InputInterrupted(MSG_CRAFT_UNSENT);
            return;
        } catch (const InputInterrupted& e) {
            if (!stored("snack_pending").is_null()) {
                service_.status(std::string(MSG_CRAFT_UNCERTAIN) + e.what());
                return;
            }
        } catch (const ObservationUnavailable& e) {
            if (!stored("snack_pending").is_null()) {
                service_.status(std::string(MSG_CRAFT_UNCERTAIN) + e.what());
                return;
            }
        }
        if (recover_recipe_selection() != "recipe") open_recipe();
        set_batch_count(quantity);
    }
}

json TravelSnack::wait_craft_delta(const json& before) {
    while (true) {
        service_.check();
        service_.sleep(PROOF_READ_PAUSE);
        const json after = bag_stock(tool().inventory());
        if (snack_total(after) > snack_total(before)) return after;
        const Checkpoint taken = checkpoint();
        const GameFrame frame = capture();
        if (fullscreen_popup::recover_fullscreen_popup(service_, &frame)) continue;
        if (!result_ready(frame)) continue;
        if (current(taken)) {
            fullscreen_popup::acknowledge_popup_return(service_);
            result_observation_ = ResultObservation{taken, service_.clock().monotonic_now()};
        }
        service_.status(MSG_RESULT_SEEN);
        return after;
    }
}

bool TravelSnack::result_ready(const GameFrame& frame) {
    if (!foreground() || frame.width() <= 0 || frame.height() <= 0) return false;
    const RuleSnapshot& rules = *service_.rules();
    life::GreenBody body;
    body.green_min = execution_rules::number(rules, "snack.result.green_min", 100.0);
    body.red_ratio = execution_rules::number(rules, "snack.result.red_ratio", 1.3);
    body.blue_ratio = execution_rules::number(rules, "snack.result.blue_ratio", 1.05);
    body.minimum_fraction = execution_rules::number(rules, "snack.result.minimum_fraction", 0.6);
    if (!life::green_caption(frame, region("ocr.snack.result.body", &frame), body)) return false;
    if (craft_confirmed_) return true;
    const json pending = stored("snack_pending");
    return pending.is_object() && pending.value("action", json()) == "craft";
}

bool TravelSnack::recipe(const GameFrame& frame) {
    if (recipe_owner_ && *recipe_owner_ == route_context() && foreground()) {
        return life::green_caption(frame, region("ocr.snack.recipe.button", &frame), life::processing_green_body(*service_.rules())) &&
               processing_screens::heading_visible(*service_.rules(), frame, region("ocr.snack.materials", &frame));
    }
    if (region_text("ocr.snack.recipe.title", frame).find(normalized(SNACK)) == std::string::npos) return false;
    const std::string button = region_text("ocr.snack.recipe.button", frame);
    const json labels = execution_rules::value(*service_.rules(), "snack.labels.craft", json::array({"제작하기"}));
    if (!labels.is_array()) return false;
    return std::any_of(labels.begin(), labels.end(), [&](const json& label) {
        return label.is_string() && !normalized(label.get<std::string>()).empty() &&
               button.find(normalized(label.get<std::string>())) != std::string::npos;
    });
}

// ---- the result window and the menu ----

bool TravelSnack::checkpoint_press(std::string_view kind, const InputValue& value, const Checkpoint& taken) {
    InputOptions options;
    options.guard = [this, taken] { return current(taken); };
    options.skip_if_guard_fails = true;
    options.wait_for_idle = false;
    try {
        return service_.input(kind, value, options);
    } catch (const InputInterrupted&) {
        return false;  // counts as not sent
    }
}

void TravelSnack::finish_craft_result() {
    const base::MonoTime started = service_.clock().monotonic_now();
    std::optional<base::MonoTime> last_click;
    bool clicked = false;
    // When the recipe began to show steadily (`steady`).
    bool steady = false;
    base::MonoTime steady_since{};
    std::optional<base::MonoTime> last_report;
    const base::Seconds retry_every(execution_rules::number(*service_.rules(), "snack.result.retry_seconds", 2.0));
    while (true) {
        service_.check();
        Checkpoint taken;
        bool showing = false;
        std::optional<GameFrame> frame;
        if (result_observation_ && current(result_observation_->checkpoint)) {
            taken = result_observation_->checkpoint;
            showing = true;
        } else {
            result_observation_.reset();
            taken = checkpoint();
            frame.emplace(capture());
            if (fullscreen_popup::recover_fullscreen_popup(service_, &*frame)) {
                steady = false;
                continue;
            }
            showing = result_ready(*frame);
        }
        if (!foreground()) {
            service_.sleep(SCREEN_PAUSE);
            continue;
        }
        const base::MonoTime now = service_.clock().monotonic_now();
        if (showing) {
            steady = false;
            if (!last_click || now - *last_click >= span(retry_every)) {
                const bool sent = checkpoint_press("click", result_target(), taken);
                result_observation_.reset();
                if (sent) {
                    fullscreen_popup::acknowledge_popup_return(service_);
                    clicked = true;
                    last_click = service_.clock().monotonic_now();
                    service_.status(MSG_RESULT_CLICK);
                    service_.coordinate_step();
                    continue;
                }
            }
        } else if (common_observation::common_field_ready(service_, *service_.rules(), *frame)) {
            if (current(taken)) {
                fullscreen_popup::acknowledge_popup_return(service_);
                cleanup_observation_ = CleanupObservation{CleanupScreen::field, taken};
                service_.status(MSG_RESULT_FIELD);
                return;
            }
        } else if (recipe(*frame)) {
            if (clicked && current(taken)) {
                fullscreen_popup::acknowledge_popup_return(service_);
                cleanup_observation_ = CleanupObservation{CleanupScreen::menu, taken};
                return;
            }
            if (!steady) {
                steady = true;
                steady_since = now;
            }
            if (now - steady_since >= span(RECIPE_STEADY) && now - started >= span(RECIPE_AFTER_START)) {
                if (current(taken)) {
                    fullscreen_popup::acknowledge_popup_return(service_);
                    cleanup_observation_ = CleanupObservation{CleanupScreen::menu, taken};
                    return;
                }
                steady = false;
            }
        } else {
            steady = false;
            report_every(last_report, RESULT_REPORT_EVERY, std::string(MSG_RESULT_WAIT));
        }
        service_.sleep(SCREEN_PAUSE);
    }
}

void TravelSnack::close_owned() {
    std::optional<base::MonoTime> last_escape;
    const base::Seconds escape_every(execution_rules::number(*service_.rules(), "snack.cleanup.escape_interval", 4.0));
    while (true) {
        service_.check();
        Checkpoint taken;
        bool owned = false;
        if (cleanup_observation_ && current(cleanup_observation_->checkpoint)) {
            const CleanupObservation seen = *cleanup_observation_;
            cleanup_observation_.reset();
            if (seen.screen == CleanupScreen::field) {
                fullscreen_popup::acknowledge_popup_return(service_);
                return;
            }
            taken = seen.checkpoint;
            owned = true;
        } else {
            cleanup_observation_.reset();
            taken = checkpoint();
            const GameFrame frame = capture();
            if (!foreground()) {
                service_.sleep(SCREEN_PAUSE);
                continue;
            }
            if (fullscreen_popup::recover_fullscreen_popup(service_, &frame)) continue;
            if (common_observation::common_field_ready(service_, *service_.rules(), frame)) {
                if (current(taken)) return;
                service_.sleep(SCREEN_PAUSE);
                continue;
            }
            owned = recipe(frame) || region_text("ocr.snack.menu", frame).find(normalized("제작")) != std::string::npos;
        }
        if (!foreground()) {
            service_.sleep(SCREEN_PAUSE);
            continue;
        }
        const base::MonoTime now = service_.clock().monotonic_now();
        if (owned && (!last_escape || now - *last_escape >= span(escape_every))) {
            if (checkpoint_press("key", std::string("ESC"), taken)) {
                fullscreen_popup::acknowledge_popup_return(service_);
                last_escape = service_.clock().monotonic_now();
                service_.status(MSG_MENU_ESC);
                service_.coordinate_step();
                continue;
            }
        }
        service_.sleep(SCREEN_PAUSE);
    }
}

// ---- the route with recovery ----

void TravelSnack::remember_field() {
    fullscreen_popup::acknowledge_popup_return(service_);
    known_field_ = checkpoint();
}

bool TravelSnack::consume_known_field() {
    const std::optional<Checkpoint> known = known_field_;
    known_field_.reset();
    return known && current(*known);
}

GameFrame TravelSnack::wait_screen(const std::function<bool(const GameFrame&)>& predicate, const std::string& message) {
    return retry_observation(
        [&] {
            std::optional<base::MonoTime> last_report;
            while (true) {
                service_.check();
                const Checkpoint taken = checkpoint();
                GameFrame frame = capture();
                if (fullscreen_popup::recover_fullscreen_popup(service_, &frame)) continue;
                if (predicate(frame) && current(taken)) {
                    fullscreen_popup::acknowledge_popup_return(service_);
                    return frame;
                }
                report_every(last_report, report_interval(), message + " · 같은 단계 재관측 · 선택/제작 재전송 없음");
                service_.sleep(poll_interval());
            }
        },
        message);
}

std::string TravelSnack::recover_recipe_selection() {
    std::string answer;
    wait_screen(
        [&](const GameFrame& frame) {
            if (!foreground()) return false;
            if (recipe(frame)) {
                answer = "recipe";
            } else if (common_observation::common_field_ready(service_, *service_.rules(), frame)) {
                answer = "field";
            } else if (region_text("ocr.snack.menu", frame).find(normalized("제작")) != std::string::npos) {
                answer = "menu";
            } else {
                return false;
            }
            return true;
        },
        "간식 선택 복구 · 현재 제작 메뉴/기본화면 재확인");
    if (answer == "recipe") {
        recipe_owner_ = route_context();
    } else if (answer == "field") {
        known_field_ = checkpoint();
    } else {
        retry_observation([&] { close_owned(); }, "간식 제작 메뉴 닫기 재확인");
        known_field_ = checkpoint();
    }
    return answer;
}

void TravelSnack::open_recipe() {
    while (true) {
        try {
            if (known_field_ && fullscreen_popup::recover_fullscreen_popup(service_)) {
                known_field_.reset();
                throw ObservationUnavailable(MSG_POPUP_BEFORE);
            }
            route_open_recipe();
            return;
        } catch (const InputInterrupted& e) {
            service_.status(std::string("간식 선택 경로 방해 · 현재 메뉴에서 복구 · ") + e.what());
        } catch (const ObservationUnavailable& e) {
            service_.status(std::string("간식 선택 경로 방해 · 현재 메뉴에서 복구 · ") + e.what());
        }
        if (recover_recipe_selection() == "recipe") return;
    }
}

void TravelSnack::set_batch_count(const json& requested) {
    const std::int64_t quantity = validate_quantity(requested);
    while (true) {
        try {
            route_set_batch_count(quantity);
            return;
        } catch (const InputInterrupted& e) {
            service_.status(std::string("간식 수량 입력 방해 · 제작 전 현재 메뉴 복구 · ") + e.what());
        } catch (const ObservationUnavailable& e) {
            service_.status(std::string("간식 수량 입력 방해 · 제작 전 현재 메뉴 복구 · ") + e.what());
        }
        if (recover_recipe_selection() != "recipe") open_recipe();
    }
}

}  // namespace mini_torvek::snack
