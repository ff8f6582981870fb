#include "mini_torvek/life/bag_cleanup.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/result_cells.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::life {

using nlohmann::json;

json sale_stock(const json& rows, const std::string& name, const std::string& category, std::int64_t keep) {
    json stock =
        normalize_cleanup({{"kind", "bag_cleanup"}, {"name", name}, {"category", category}, {"keep", keep}}).first;
    std::int64_t before = 0, locked = 0;
    for (const auto& row : material_rows(rows)) {
        if (row.value("name", "") == stock.value("name", "") && row.value("category", "") == stock.value("category", "")) {
            before = row.value("inventory", std::int64_t{0});
            locked = row.value("inventory_locked", std::int64_t{0});
        }
    }
    const std::int64_t kept = stock.value("keep", std::int64_t{0});
    stock["before_count"] = before;
    stock["locked"] = locked;
    stock["quantity"] = std::min(std::max<std::int64_t>(0, before - kept), before - locked);
    return stock;
}

// ---- the bag screen ----

namespace {

constexpr base::Seconds BAG_FOREGROUND_WAIT{0.5};
constexpr base::Seconds BAG_RESULT_WAIT{0.8};
constexpr base::Seconds BAG_RESULT_STATUS_EVERY{15.0};
constexpr base::Seconds BAG_STOCK_RETRY{1.0};
constexpr base::Seconds BAG_STOCK_TOUCHED{0.5};

UiRouteRuntime& bag_runtime(AutomationService& service, std::shared_ptr<UiRouteRuntime>& keep) {
    keep = service.ui_route_runtime();
    if (!keep) throw CoordinatePreparationRequired(MSG_BAG_NO_RUNTIME);
    return *keep;
}

GameWindow& bag_window(AutomationService& service) {
    GameWindow* window = service.game_window();
    if (!window) throw ObservationUnavailable(MSG_BAG_NO_WINDOW);
    return *window;
}

std::array<double, 4> region_of(const PreparedRecord* record) {
    if (!record) throw CoordinatePreparationRequired(MSG_BAG_NO_RUNTIME);
    const json& roi = record->metadata().value("normalized_roi", json());
    if (!roi.is_array() || roi.size() != 4) throw CoordinatePreparationRequired(MSG_BAG_NO_RUNTIME);
    return {roi[0].get<double>(), roi[1].get<double>(), roi[2].get<double>(), roi[3].get<double>()};
}

FocusedOCR& bag_reader(AutomationService& service) {
    if (!service.ocr()) service.set_ocr(FocusedOCR::create(service.clock()));
    return *service.ocr();
}

}  // namespace

PreparedBagPort::PreparedBagPort(AutomationService& service) : service_(service) {}

PreparedBagPort::Stamp PreparedBagPort::stamp() { return stamp_now(true); }

PreparedBagPort::Stamp PreparedBagPort::stamp_now(bool sync) {
    std::shared_ptr<UiRouteRuntime> keep;
    UiRouteRuntime& runtime = bag_runtime(service_, keep);
    GameWindow& window = bag_window(service_);
    const UiRouteSnapshotPtr snapshot = runtime.refresh(window);
    if (sync) service_.sync_input_generation(last_input_stamp());
    return {service_.input_resume_generation(), static_cast<std::int64_t>(window.pid()),
            static_cast<std::int64_t>(window.hwnd()), snapshot ? snapshot->generation : -1};
}

void PreparedBagPort::begin_context() { context_ = stamp(); }

bool PreparedBagPort::current() { return !context_ || stamp() == *context_; }

std::optional<std::uint32_t> PreparedBagPort::input_stamp() { return last_input_stamp(); }

void PreparedBagPort::click(std::string_view scene, std::string_view role, const json& state,
                            const std::function<void()>& before_send) {
    std::shared_ptr<UiRouteRuntime> keep;
    UiRouteRuntime& runtime = bag_runtime(service_, keep);
    runtime.validate_prepared_window(bag_window(service_));
    const CoordinateRef target = runtime.prepared_ref(scene, role, state);
    InputOptions options;
    options.guard = [this] { return current(); };
    options.before_send = before_send;
    if (!service_.input("click", target, options)) throw InputInterrupted(MSG_BAG_CLICK_DEFERRED);
}

void PreparedBagPort::type_text(const std::string& text) {
    InputOptions options;
    options.guard = [this] { return current(); };
    if (!service_.input("bag_text", text, options)) throw InputInterrupted(MSG_BAG_TEXT_DEFERRED);
}

void PreparedBagPort::validate_receipt(std::optional<std::uint32_t> stamp) {
    service_.check();
    GameWindow& window = bag_window(service_);
    // Inside the press the pointer has already moved to the button, which
    // the input generation would count as foreign until the press is
    // recorded: the guard proved the generation just before the press
    // began, and the unchanged stamp proves nobody touched anything since.
    bool same_window = true;
    if (context_) {
        const Stamp now = stamp_now(false);
        same_window = std::get<1>(now) == std::get<1>(*context_) && std::get<2>(now) == std::get<2>(*context_) &&
                      std::get<3>(now) == std::get<3>(*context_);
    }
    if (!stamp || input_stamp() != stamp || !same_window || !window.is_foreground()) {
        throw InputInterrupted(MSG_BAG_RECEIPT_CHANGED);
    }
}

void PreparedBagPort::open_search(const std::string& name) {
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    const json none = json::object();
    click("bag.cleanup", "bag.open", none);
    click("bag.cleanup", "bag.items", none);
    std::shared_ptr<UiRouteRuntime> keep;
    UiRouteRuntime& runtime = bag_runtime(service_, keep);
    runtime.validate_prepared_window(bag_window(service_));
    const PreparedRecord* strip = find_prepared_role(runtime.prepared_bundle("bag.cleanup", none), "bag.categories.reset");
    const json steps = strip ? strip->metadata().value("scroll_steps", json::array()) : json::array();
    for (const json& step : steps) {
        runtime.validate_prepared_window(bag_window(service_));
        const CoordinateRef target = runtime.prepared_ref("bag.cleanup", "bag.categories.reset", none);
        InputOptions options;
        options.guard = [this] { return current(); };
        const double delta = step.is_object() ? step.value("delta", 0.0) : step.get<double>();
        if (!service_.input("scroll", std::make_pair(target, delta), options)) {
            throw InputInterrupted(MSG_BAG_SCROLL_DEFERRED);
        }
    }
    click("bag.cleanup", "bag.materials", none);
    click("bag.cleanup", "bag.search", none);
    click("bag.cleanup", "bag.reset", none);
    const PreparedRecord* reset = find_prepared_role(runtime.prepared_bundle("bag.cleanup", none), "bag.reset");
    const std::string focus = reset ? reset->metadata().value("search_focus_key", "") : "";
    InputOptions options;
    options.guard = [this] { return current(); };
    if (!service_.input("key", focus, options)) throw InputInterrupted(MSG_BAG_KEY_DEFERRED);
    type_text(name);
    click("bag.cleanup", "bag.apply", none);
    service_.coordinate_step();
}

GameFrame PreparedBagPort::capture_in_front(std::shared_ptr<UiRouteRuntime>& keep) {
    while (true) {
        service_.check();
        if (service_.observation_foreground()) break;
        service_.sleep(BAG_FOREGROUND_WAIT);
    }
    UiRouteRuntime& runtime = bag_runtime(service_, keep);
    GameWindow& window = bag_window(service_);
    runtime.validate_prepared_window(window);
    return window.capture();
}

std::string PreparedBagPort::observe_item(const std::string& name) {
    std::optional<base::MonoTime> shown;
    while (true) {
        try {
            std::shared_ptr<UiRouteRuntime> keep;
            const GameFrame frame = capture_in_front(keep);
            UiRouteRuntime& runtime = *keep;
            const PreparedBundle& bundle = runtime.prepared_bundle("bag.cleanup", json::object());
            const std::array<double, 4> roi = region_of(find_prepared_role(bundle, "bag.result.roi"));
            const RuleSnapshotPtr rules = execution_rules::snapshot();
            const OcrResultPtr read = bag_reader(service_).read(*rules, frame, roi);
            const PixelBounds crop = crop_bounds(roi, {static_cast<double>(frame.width()), static_cast<double>(frame.height())}, *execution_rules::region_overrides(rules));
            std::vector<adaptive_ui::TextBox> entries;
            for (std::size_t i = 0; read && i < read->txts.size() && i < read->boxes.size(); ++i) {
                double x1 = 1e18, y1 = 1e18, x2 = -1e18, y2 = -1e18;
                for (const auto& corner : read->boxes[i]) {
                    x1 = std::min(x1, corner[0]);
                    y1 = std::min(y1, corner[1]);
                    x2 = std::max(x2, corner[0]);
                    y2 = std::max(y2, corner[1]);
                }
                const double w = frame.width(), h = frame.height();
                const double left = static_cast<double>(crop.left), top = static_cast<double>(crop.top);
                entries.push_back({read->txts[i],
                                   {(left + x1) / w, (top + y1) / h, (left + x2) / w, (top + y2) / h},
                                   i < read->scores.size() ? read->scores[i] : 0.0});
            }
            const std::vector<std::string> cells = matching_result_cells(name, entries, bundle);
            if (cells.size() == 1) return cells.front();
        } catch (const ObservationUnavailable&) {
        }
        const base::MonoTime now = service_.clock().monotonic_now();
        if (!shown || now - *shown >= std::chrono::duration_cast<base::MonoTime::duration>(BAG_RESULT_STATUS_EVERY)) {
            shown = now;
            service_.status(name + std::string(MSG_BAG_RESULT_WAIT));
        }
        service_.sleep(BAG_RESULT_WAIT);
    }
}

void PreparedBagPort::sell(const std::string& cell, std::int64_t quantity, const std::function<void()>& before_sale,
                           const std::function<void()>& after_sale) {
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    const json none = json::object();
    const std::string action = policy.value("action", "");
    const bool warning = policy.value("warning", false);
    click("bag.cleanup", cell, none);
    click("bag.detail", "bag." + action, {{"ordered_roles", policy.value("detail_roles", json::array())}});
    if (action == "sell" && warning) click("bag.warning", "bag.warning.confirm", none);
    click("bag.sale", "bag.quantity", none);
    type_text(std::to_string(quantity));
    if (action == "discard" && warning) {
        click("bag.sale", "bag.confirm", none);
        click("bag.warning", "bag.warning.confirm", none, before_sale);
    } else {
        click("bag.sale", "bag.confirm", none, before_sale);
    }
    if (after_sale) after_sale();
    click("bag.cleanup", "bag.close", none);
    service_.coordinate_step();
}

void PreparedBagPort::close_pending() {
    while (true) {
        try {
            std::shared_ptr<UiRouteRuntime> keep;
            const GameFrame frame = capture_in_front(keep);
            UiRouteRuntime& runtime = *keep;
            const RuleSnapshotPtr rules = execution_rules::snapshot();
            if (common_observation::common_field_ready(service_, *rules, frame)) return;
            const std::array<double, 4> header =
                region_of(find_prepared_role(runtime.prepared_bundle("bag.cleanup", json::object()), "bag.header"));
            if (result_label_key(bag_reader(service_).text(*rules, frame, header)) == result_label_key("가방")) {
                begin_context();
                const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
                click("bag.cleanup", "bag.close", json::object());
                service_.coordinate_step();
                return;
            }
        } catch (const ObservationUnavailable&) {
        }
        service_.status(MSG_BAG_CLOSE_WAIT);
        service_.sleep(BAG_RESULT_WAIT);
    }
}

// ---- the run ----

json BagCleanup::stored_receipt() {
    Store* store = service_.store();
    if (!store) return json();
    const json doc = store->snapshot();
    const auto it = doc.find("bag_cleanup_pending");
    return it != doc.end() && it->is_object() ? *it : json();
}

json BagCleanup::read_stock(const json& params) {
    auto* tool = dynamic_cast<Connector*>(service_.connector());
    if (!tool) throw MiniError(MSG_BAG_NO_TOOL);
    while (true) {
        try {
            service_.check();
            const std::optional<std::uint32_t> before = port_.input_stamp();
            const json rows = tool->inventory();
            service_.check();
            const std::optional<std::uint32_t> after = port_.input_stamp();
            if (before != after) {
                service_.sleep(BAG_STOCK_TOUCHED);
                continue;
            }
            stock_stamp_ = after;
            return sale_stock(rows, params.value("name", ""), params.value("category", ""),
                              params.value("keep", std::int64_t{0}));
        } catch (const Cancelled&) {
            throw;
        } catch (const GameClientClosed&) {
            throw;
        } catch (const MiniError&) {
            service_.status(MSG_BAG_STOCK_WAIT);
            service_.sleep(BAG_STOCK_RETRY);
        }
    }
}

json BagCleanup::skip(const std::string& label, std::string_view reason, bool after_user) {
    Store* store = service_.store();
    if (store) {
        store->set_run({{"state", "complete"}, {"completed", 0}, {"requested_quantity", 0}, {"reason", reason}});
    }
    service_.status(label + " · " + std::string(reason));
    if (after_user) return {{"state", "complete"}, {"quantity", 0}};
    return {{"state", "complete"}, {"quantity", 0}, {"reason", reason}};
}

json BagCleanup::finish(const json& receipt, bool resumed) {
    service_.check();
    const bool input_completed = receipt.value("phase", "") == "close_pending";
    const std::string reason = std::string(resumed ? REASON_RESUMED : REASON_DONE) + std::string(REASON_UNVERIFIED);
    const std::int64_t quantity = receipt.value("quantity", std::int64_t{0});
    if (Store* store = service_.store()) {
        store->set_run({{"state", "complete"},
                        {"completed", 1},
                        {"requested_quantity", quantity},
                        {"input_completed", input_completed},
                        {"reason", reason}});
        store->set_bag_cleanup_pending(json());
    }
    service_.status(receipt.value("name", "") + " · " + reason + " · 요청 " + thousands(static_cast<long long>(quantity)) + "개");
    return {{"state", "complete"}, {"requested_quantity", quantity}, {"input_completed", input_completed}};
}

json BagCleanup::run(const std::string& name, const std::string& category, std::int64_t keep) {
    const auto [params, label] =
        normalize_cleanup({{"kind", "bag_cleanup"}, {"name", name}, {"category", category}, {"keep", keep}});
    const json identity = service_.task_identity() ? json(*service_.task_identity()) : json();
    json signed_params = params;
    signed_params["task_identity"] = identity;
    const std::string signature = base::dump_canonical(signed_params, {.compact = false, .ensure_ascii = false});

    const json receipt = stored_receipt();
    if (receipt.is_object()) {
        for (const char* field : {"name", "category", "keep"}) {
            if (receipt.value(field, json()) != params.value(field, json())) throw MiniError(MSG_BAG_OTHER_RECEIPT);
        }
        if (receipt.value("task_identity", json()) != identity) throw MiniError(MSG_BAG_OTHER_RECEIPT);
        const json before = receipt.value("before_count", json());
        const json quantity = receipt.value("quantity", json());
        const std::string phase = receipt.value("phase", "");
        if (!before.is_number_integer() || !quantity.is_number_integer() || quantity.get<std::int64_t>() <= 0 ||
            quantity.get<std::int64_t>() > std::max<std::int64_t>(0, before.get<std::int64_t>() - params.value("keep", std::int64_t{0})) ||
            (phase != "sale_attempted" && phase != "close_pending")) {
            throw MiniError(MSG_BAG_BAD_RECEIPT);
        }
    }
    Store* store = service_.store();
    if (store) store->begin_run("bag_cleanup", signature, {{"state", "preparing"}, {"completed", 0}});
    if (receipt.is_object()) {
        service_.prepare();
        port_.close_pending();
        return finish(receipt, true);
    }

    json stock = read_stock(params);
    if (stock.value("quantity", std::int64_t{0}) <= 0) {
        return skip(label, stock.value("before_count", std::int64_t{0}) <= params.value("keep", std::int64_t{0}) ? REASON_KEPT
                                                                                                            : REASON_LOCKED);
    }
    const json rule = item_rule(params.value("name", ""));
    if (rule.value("action", "") == "unavailable") return skip(label, REASON_UNAVAILABLE);
    port_.policy = rule;
    service_.prepare();
    const bool selling = rule.value("action", "") == "sell";
    service_.status(label + " · 인벤토리 " + thousands(stock.value("before_count", 0LL)) + "개 중 " +
                    thousands(stock.value("quantity", 0LL)) + "개 " + (selling ? "판매" : "버리기") + " 입력 예정 · 보관함 제외");

    json pending;
    while (true) {
        if (port_.input_stamp() != stock_stamp_) {
            stock = read_stock(params);
            if (stock.value("quantity", std::int64_t{0}) <= 0) return skip(label, REASON_AFTER_USER, true);
        }
        port_.begin_context();
        if (port_.input_stamp() != stock_stamp_) continue;
        pending = params;
        pending["before_count"] = stock.value("before_count", std::int64_t{0});
        pending["quantity"] = stock.value("quantity", std::int64_t{0});
        pending["task_identity"] = identity;
        pending["phase"] = "sale_attempted";
        pending["action"] = rule.value("action", "");
        const auto before_sale = [&] {
            service_.check();
            const std::optional<std::uint32_t> taken = port_.input_stamp();
            if (store) store->set_bag_cleanup_pending(pending);
            try {
                port_.validate_receipt(taken);
            } catch (...) {
                if (store) store->set_bag_cleanup_pending(json());
                throw;
            }
        };
        const auto after_sale = [&] {
            pending["phase"] = "close_pending";
            if (store) store->set_bag_cleanup_pending(pending);
        };
        try {
            port_.open_search(params.value("name", ""));
            const std::string cell = port_.observe_item(params.value("name", ""));
            port_.sell(cell, pending.value("quantity", std::int64_t{0}), before_sale, after_sale);
            break;
        } catch (const InputInterrupted&) {
            service_.check();
            service_.status(MSG_BAG_CONTEXT_CHANGED);
            port_.close_pending();
            const json now = stored_receipt();
            if (now.is_object()) return finish(now, true);
            stock = read_stock(params);
            if (stock.value("quantity", std::int64_t{0}) <= 0) return skip(label, REASON_AFTER_USER, true);
        }
    }
    const json done = stored_receipt();
    return finish(done.is_object() ? done : pending, false);
}

}  // namespace mini_torvek::life
