#include "mini_torvek/window/dungeon_execution.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::dungeon_execution {

using nlohmann::json;

namespace {

std::string run_signature(AutomationService& service) {
    Store* store = service.store();
    if (!store) return "";
    const StoreHold held(*store);
    const StateDocument& doc = held.document();
    const auto run = doc.find("run");
    if (run == doc.end() || !run->is_object()) return "";
    const auto signature = run->find("signature");
    return signature != run->end() && signature->is_string() ? signature->get<std::string>() : "";
}

bool in_front(AutomationService& service) {
    GameWindow* game = service.game_window();
    return !game || game->is_foreground();
}

// A wait step: exactly "action" and "seconds", a number in the range.
std::optional<double> wait_seconds(const json& step) {
    if (step.size() != 2 || !step.contains("seconds")) return std::nullopt;
    const json& s = step["seconds"];
    if (!s.is_number() || !std::isfinite(s.get<double>())) return std::nullopt;
    return s.get<double>();
}

bool is_wait(const json& step) {
    const auto action = step.find("action");
    return action != step.end() && *action == "wait";
}

}  // namespace

DungeonScope scope(AutomationService& service, bool include_resume) {
    DungeonScope s;
    s.service = reinterpret_cast<std::uintptr_t>(&service);
    s.cancel = service.stop_source();
    if (const auto& window = service.window()) {
        s.window = reinterpret_cast<std::uintptr_t>(window.get());
        s.hwnd = window->hwnd();
        s.pid = window->pid();
        s.width = window->width();
        s.height = window->height();
    }
    if (GameWindow* game = service.game_window()) s.layout_generation = game->layout_generation();
    if (include_resume) s.input_resume_generation = service.input_resume_generation();
    s.run_signature = run_signature(service);
    s.admission = admission_text(service.dungeon().admission_context);
    return s;
}

std::function<std::function<bool()>()> scope_guard(AutomationService& service) {
    return [&service] {
        DungeonScope taken = scope(service);
        taken.admission.clear();
        return std::function<bool()>([&service, taken] {
            DungeonScope now = scope(service);
            now.admission.clear();
            return now == taken;
        });
    };
}

bool owns(AutomationService& service, const std::optional<DungeonScope>& remembered) {
    if (!remembered || *remembered != scope(service)) return false;
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    return stamp && stamp == service.input_stamps().own && in_front(service);
}

void clear(AutomationService& service) {
    service.dungeon().sent_steps.clear();
    service.dungeon().pending_toggles.clear();
}

bool pending_toggle(AutomationService& service, const std::string& key, bool value) {
    const auto& toggles = service.dungeon().pending_toggles;
    const auto it = toggles.find(key);
    return it != toggles.end() && it->second.value == value && owns(service, it->second.scope);
}

void remember_toggle(AutomationService& service, const std::string& key, bool value) {
    service.dungeon().pending_toggles[key] = PendingToggle{value, scope(service)};
}

void clear_toggle(AutomationService& service, const std::string& key) { service.dungeon().pending_toggles.erase(key); }

std::vector<SelectionStep> selection_route(const RuleSnapshot& rules, std::string_view key, const Handlers& handlers,
                                           const json* default_tape) {
    json fallback = json::array();
    if (default_tape) {
        fallback = *default_tape;
    } else {
        for (const auto& [name, handler] : handlers) fallback.push_back({{"action", "click"}, {"target", name}});
    }
    const json tape = execution_rules::route(rules, key, fallback);
    if (!tape.is_array()) throw MiniError(MSG_TAPE_NOT_LIST);
    std::vector<SelectionStep> steps;
    std::multiset<std::string> clicked;
    for (const json& step : tape) {
        if (!step.is_object()) throw MiniError(MSG_STEP_NOT_OBJECT);
        if (is_wait(step)) {
            const auto seconds = wait_seconds(step);
            if (!seconds || *seconds < 0 || *seconds > MAX_WAIT_SECONDS) throw MiniError(MSG_BAD_WAIT);
            steps.push_back({"wait", "", base::Seconds(*seconds)});
            continue;
        }
        const auto action = step.find("action");
        const auto target = step.find("target");
        const bool named = target != step.end() && target->is_string() &&
                           std::any_of(handlers.begin(), handlers.end(),
                                       [&](const auto& h) { return h.first == target->get<std::string>(); });
        if (step.size() != 2 || action == step.end() || *action != "click" || !named) {
            throw MiniError(MSG_UNKNOWN_STEP);
        }
        clicked.insert(target->get<std::string>());
        steps.push_back({"click", target->get<std::string>(), base::Seconds(0.0)});
    }
    if (clicked.size() != handlers.size() ||
        std::any_of(handlers.begin(), handlers.end(), [&](const auto& h) { return clicked.count(h.first) != 1; })) {
        throw MiniError(MSG_EACH_ONCE);
    }
    return steps;
}

void run_selection(AutomationService& service, const RuleSnapshot& rules, std::string_view key,
                   const Handlers& handlers, const Guard& first_guard, const std::string& context) {
    const std::vector<SelectionStep> steps = selection_route(rules, key, handlers);
    auto& sent = service.dungeon().sent_steps;
    if (std::any_of(sent.begin(), sent.end(), [&](const auto& entry) { return !owns(service, entry.second); })) {
        clear(service);
    }
    const auto sequence = service.coordinate_sequence();
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const SelectionStep& step = steps[index];
        service.check();
        if (step.action == "wait") {
            service.sleep(step.seconds);
            continue;
        }
        const SentStepKey record{std::string(key), context, static_cast<int>(index), step.target};
        const auto remembered = sent.find(record);
        if (remembered != sent.end() && owns(service, remembered->second)) continue;
        const DungeonScope before = scope(service);
        const auto handler = std::find_if(handlers.begin(), handlers.end(),
                                          [&](const auto& h) { return h.first == step.target; });
        const bool pass_guard = index == 0 && static_cast<bool>(first_guard);
        if (!handler->second(pass_guard ? &first_guard : nullptr)) throw DungeonObservationPending(MSG_SELECTION_PENDING);
        if (owns(service, before)) sent[record] = before;
    }
}

std::optional<adaptive_ui::ResultButtons> owned_result_buttons(AutomationService& service, const RuleSnapshot& rules,
                                                               const GameFrame& frame, std::string_view module,
                                                               const std::optional<NormalizedRegion>& region,
                                                               const std::optional<std::vector<Point>>& centres,
                                                               const BlockerReading& blocker) {
    DungeonMembers& members = service.dungeon();
    members.result_footer_blocker.reset();
    if (!members.admission_owned_scope || *members.admission_owned_scope != result_reveal_scope(service)) {
        return std::nullopt;
    }
    if (!in_front(service) || frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    FocusedOCR& reader = service_ocr(service);
    const std::optional<std::string> reason = blocker ? blocker() : reader.result_reveal_blocker(rules, frame);
    members.result_footer_blocker = reason;
    if ((reason && *reason != "result") || reader.field_ready(rules, frame)) return std::nullopt;
    if (!cli_result_recovery(service, rules, service.dungeon_activity())) return std::nullopt;
    return adaptive_ui::result_buttons(rules, reader, frame, module, region, true, centres);
}

void recover_unknown(AutomationService& service, const RuleSnapshot& rules, const std::function<void()>& park) {
    const json fallback = json::array({{{"action", "park_pointer"}}, {{"action", "wait"}, {"seconds", 3.0}}});
    const json tape = execution_rules::route(rules, "dungeon.recovery.unknown", fallback);
    if (!tape.is_array() || tape.size() > MAX_RECOVERY_STEPS) throw MiniError(MSG_RECOVERY_TAPE);
    bool waits = false;
    for (const json& step : tape) {
        if (!step.is_object()) throw MiniError(MSG_RECOVERY_STEP);
        if (is_wait(step)) {
            const auto seconds = wait_seconds(step);
            if (!seconds || !(*seconds > 0) || *seconds > MAX_WAIT_SECONDS) throw MiniError(MSG_RECOVERY_WAIT);
            waits = true;
        } else if (step != json{{"action", "park_pointer"}}) {
            throw MiniError(MSG_RECOVERY_PARK_ONLY);
        }
    }
    if (!waits) throw MiniError(MSG_RECOVERY_NEEDS_WAIT);
    for (const json& step : tape) {
        service.check();
        if (is_wait(step)) {
            service.sleep(base::Seconds(step["seconds"].get<double>()));
        } else {
            park();
        }
    }
}

}  // namespace mini_torvek::dungeon_execution
