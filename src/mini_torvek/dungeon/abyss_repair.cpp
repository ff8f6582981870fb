// The Abyss repair trip: the decisions on the repair record, and the trip
// itself on the dungeon service (leave the Abyss, open the quick navigator,
// travel to the forge, repair all once, close the screens and hand back to
// the run loop). Every input saves the record it changes right before its
// press, and a payment that may have been sent is only ever observed.
#include "mini_torvek/dungeon/abyss_repair.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/memory/memory_session.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/repair_state_reader.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {

using json = nlohmann::json;

namespace {

bool contains_key(const std::string& haystack, const json& label) {
    if (!label.is_string()) return false;
    const std::string wanted = normalized(label.get<std::string>());
    return !wanted.empty() && haystack.find(wanted) != std::string::npos;
}

std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> amount(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

bool flag(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool below(const std::optional<std::int64_t>& money, const std::optional<std::int64_t>& cost) {
    return money && cost && *money < *cost;
}

std::set<std::string> text_set(const json& record, const char* key) {
    std::set<std::string> out;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& value : *it) {
        if (value.is_string()) out.insert(value.get<std::string>());
    }
    return out;
}

json valid_trip(const json& value) {
    if (!value.is_object()) return nullptr;
    const auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_number_integer() || *schema != 1) return nullptr;
    return value;
}

}  // namespace

std::optional<RepairWarning> warning_kind(std::string_view text, const json* labels) {
    const json& table = labels != nullptr ? *labels : repair_route_rules().at("labels");
    const std::string key = normalized(text);
    if (key.find(normalized("취소")) == std::string::npos) return std::nullopt;
    if (contains_key(key, table.value("warning", json()))) return RepairWarning::combat;
    if (contains_key(key, table.value("party_warning", json()))) return RepairWarning::party;
    return std::nullopt;
}

json new_repair_trip() {
    return {{"schema", 1}, {"phase", "exit"}, {"payment", "unsent"}, {"wings_reserved", false}};
}

std::optional<json> stored_repair_trip(const json& state) {
    if (!state.is_object()) return std::nullopt;
    if (const auto it = state.find("abyss_repair_checkpoint"); it != state.end()) {
        if (json trip = valid_trip(*it); !trip.is_null()) return trip;
    }
    if (const auto run = state.find("run"); run != state.end() && run->is_object()) {
        if (const auto it = run->find("abyss_repair_trip"); it != run->end()) {
            if (json trip = valid_trip(*it); !trip.is_null()) return trip;
        }
    }
    return std::nullopt;
}

bool repair_trip_unfinished(const json& state) {
    const auto trip = stored_repair_trip(state);
    return trip && text_of(*trip, "phase") != "complete";
}

json merged_trip(json trip, const json& changes) {
    for (const auto& [key, value] : changes.items()) trip[key] = value;
    return trip;
}

RepairDecision gold_shortage(const json& trip, const json& state, bool refusal_message) {
    RepairDecision out;
    out.kind = RepairDecision::Kind::Shortage;
    const auto money = amount(state, "money");
    auto cost = amount(state, "cost");
    if (!cost) cost = amount(trip, "cost");
    out.changes = {{"phase", "gold_shortage"},
                   {"payment", "refused"},
                   {"money", money ? json(*money) : json(nullptr)},
                   {"cost", cost ? json(*cost) : json(nullptr)},
                   {"refusal_message", refusal_message}};
    std::string reason(MSG_REPAIR_REFUSED_BY_GAME);
    if (!refusal_message) {
        reason = "장비 수리 골드 부족 · 보유 " + (money ? thousands(static_cast<long long>(*money)) : std::string("?")) + " / 필요 " +
                 (cost ? thousands(static_cast<long long>(*cost)) : std::string("?"));
    }
    out.message = reason + std::string(MSG_REPAIR_STOP_SUFFIX);
    return out;
}

RepairDecision settle_payment(const json& trip, const json& state) {
    RepairDecision out;
    if (text_of(trip, "payment") != "possibly_sent" || !state.is_object()) return out;
    const json notice = state.value("notice", json());
    const json seen = trip.value("notice", json());
    if (notice.is_object() && notice != seen) {
        const std::string kind = text_of(notice, "kind");
        if (kind == "gold_shortage") return gold_shortage(trip, state, true);
        std::set<std::string> successes = text_set(trip, "successes");
        if (kind == "equipment" || kind == "tools") successes.insert(kind);
        out.kind = RepairDecision::Kind::Save;
        out.changes["notice"] = notice;
        out.changes["successes"] = json(std::vector<std::string>(successes.begin(), successes.end()));
        const std::set<std::string> expected = text_set(trip, "expected_successes");
        if (!expected.empty() && std::includes(successes.begin(), successes.end(), expected.begin(), expected.end())) {
            out.changes["phase"] = "return";
            out.changes["payment"] = "effect_observed";
            return out;
        }
    }
    if (text_of(state, "kind") == "shop" && amount(state, "cost") == 0) {
        out.kind = RepairDecision::Kind::Save;
        out.changes["phase"] = "return";
        out.changes["payment"] = "effect_observed";
        out.status = MSG_REPAIR_ZERO_AFTER_PAYMENT;
    }
    return out;
}

RepairDecision at_confirmation(const json& trip, const json& state) {
    RepairDecision out;
    const std::string phase = text_of(trip, "phase");
    if (text_of(state, "kind") != "confirmation" || (phase != "confirm" && phase != "gold_shortage")) return out;
    if (text_of(trip, "payment") == "possibly_sent") return out;  // a sent payment only settles
    if (text_of(state, "list_kind") != "AllEquipment") return out;
    json expected = json::array();
    if (flag(state, "equipment")) expected.push_back("equipment");
    if (flag(state, "tools")) expected.push_back("tools");
    if (expected.empty()) return out;
    const auto money = amount(state, "money");
    const auto cost = amount(state, "cost");
    if (below(money, cost)) return gold_shortage(trip, state, false);
    if (!cost || *cost <= 0) return out;
    out.kind = RepairDecision::Kind::Press;
    out.changes = {{"phase", "payment"},
                   {"payment", "possibly_sent"},
                   {"cost", *cost},
                   {"money", money ? json(*money) : json(nullptr)},
                   {"notice", state.value("notice", json())},
                   {"successes", json::array()},
                   {"expected_successes", expected}};
    out.status = MSG_REPAIR_CONFIRM_SENT;
    return out;
}

RepairDecision at_shop(const json& trip, const json& state) {
    RepairDecision out;
    const std::string phase = text_of(trip, "phase");
    if (text_of(state, "kind") != "shop" || (phase != "shop" && phase != "confirm" && phase != "gold_shortage")) return out;
    if (text_of(trip, "payment") == "possibly_sent") return out;
    const auto money = amount(state, "money");
    const auto cost = amount(state, "cost");
    if (below(money, cost)) return gold_shortage(trip, state, false);
    if (cost == 0) {
        out.kind = RepairDecision::Kind::Save;
        out.changes = {{"phase", "return"}, {"payment", "not_needed"}};
        out.status = MSG_REPAIR_NOT_NEEDED;
        return out;
    }
    if (!cost) return out;
    out.kind = RepairDecision::Kind::Press;
    out.changes = {{"phase", "confirm"}, {"payment", "unsent"}};
    return out;
}

}  // namespace mini_torvek

namespace mini_torvek::dungeon {

namespace {

constexpr std::string_view REPAIR_SCENE = "abyss.repair";
constexpr base::Seconds REPAIR_PAUSE{0.5};
constexpr base::Seconds REPAIR_REPORT_EVERY{15.0};

const json& repair_selector(std::string_view scene) {
    static const json abyss = {{"module", "abyss"}};
    static const json bound = json::object();
    return scene == REPAIR_SCENE ? abyss : bound;
}

std::string cancel_role(RepairWarning kind) {
    return kind == RepairWarning::combat ? "repair.warning.cancel" : "repair.party_warning.cancel";
}

}  // namespace

// One input of the trip: a click on a scene's role, or a key.
struct RepairStep {
    std::string kind;    // "click" or "key"
    std::string scene;   // for a click
    std::string target;  // the role, or the key's name
};

// One trip, from the record stored or a fresh one to "complete". Runs on the
// job's worker thread; its only shared state is the Store record.
class RepairTrip {
public:
    explicit RepairTrip(DungeonAutomation& service) : s_(service) {
        const auto stored = stored_repair_trip(service.store()->snapshot());
        trip_ = stored && text_of(*stored, "phase") != "complete" ? *stored : new_repair_trip();
    }

    void run() {
        save(json::object());
        std::optional<DungeonAutomation::RepairPending> pending = std::move(s_.repair_pending_);
        s_.repair_pending_.reset();
        if (phase() == "exit" && pending && s_.same_dungeon_observation(pending->context)) {
            try {
                cancel_warning(pending->kind);
            } catch (const InputInterrupted&) {
            }
        }
        while (true) {
            s_.check();
            if (!s_.observation_foreground()) {
                s_.sleep(REPAIR_PAUSE);
                continue;
            }
            std::optional<std::string> reason;
            try {
                const Pass pass = observe();
                if (pass == Pass::complete) return;
                if (pass == Pass::again) continue;
                if (!seen_.empty()) reason = "확인된 화면: " + seen_;
            } catch (const InputInterrupted& e) {
                outside_ = 0;
                reason = e.what();
            } catch (const ObservationUnavailable& e) {
                outside_ = 0;
                reason = e.what();
            }
            report(reason);
            s_.sleep(REPAIR_PAUSE);
        }
    }

private:
    enum class Pass { observed, again, complete };

    DungeonAutomation& s_;
    json trip_;
    int outside_ = 0;
    std::string seen_;  // the kind of the last state read
    std::optional<base::MonoTime> last_report_;

    std::string phase() const { return text_of(trip_, "phase"); }

    void save(const json& changes) {
        json next = merged_trip(trip_, changes);
        s_.store()->set_abyss_repair_trip(next);
        trip_ = std::move(next);
    }

    // Every input of the trip: one coordinate sequence, each step guarded by
    // the context taken before it, the record saved right before the first
    // press, ownership checked after each press.
    void send(const std::vector<RepairStep>& steps, const json& before_changes = json()) {
        const std::shared_ptr<UiRouteRuntime> runtime = s_.ui_route_runtime();
        if (!runtime) throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + std::string(REPAIR_SCENE));
        const AutomationService::CoordinateSequence sequence = s_.coordinate_sequence();
        const DungeonScope owned = dungeon_execution::scope(s_);
        ObservationContext context = s_.dungeon_observation_context();
        bool first = true;
        for (const RepairStep& step : steps) {
            InputValue value = step.target;
            if (step.kind == "click") value = runtime->prepared_ref(step.scene, step.target, repair_selector(step.scene));
            InputOptions options;
            options.guard = [this, context] { return s_.same_dungeon_observation(context); };
            options.skip_if_guard_fails = true;
            options.wait_for_idle = false;
            if (first && !before_changes.is_null()) options.before_send = [this, &before_changes] { save(before_changes); };
            first = false;
            if (!s_.input(step.kind, value, options)) throw InputInterrupted(MSG_REPAIR_NOT_SENT);
            if (!dungeon_execution::owns(s_, owned)) throw InputInterrupted(MSG_REPAIR_OWNER_LOST);
            context = s_.dungeon_observation_context();
        }
        s_.coordinate_step();
    }

    void click(std::string_view scene, std::string_view role, const json& before_changes = json()) {
        send({{"click", std::string(scene), std::string(role)}}, before_changes);
    }
    void key(std::string_view name, const json& before_changes = json()) {
        send({{"key", {}, std::string(name)}}, before_changes);
    }
    void cancel_warning(RepairWarning kind) { click(REPAIR_SCENE, cancel_role(kind), {{"phase", "exit"}}); }

    void report(const std::optional<std::string>& reason) {
        const base::MonoTime now = s_.clock().monotonic_now();
        if (last_report_ && now - *last_report_ < std::chrono::duration_cast<base::Duration>(REPAIR_REPORT_EVERY)) return;
        last_report_ = now;
        std::string line = "대장간 수리 진행 · 단계 " + phase() + " · 완료 횟수/수리 전송 기록 유지";
        if (reason) line += " · " + *reason;
        s_.status(line);
    }

    bool outside_now(const GameFrame& frame, const json& activity, const ObservationContext& context) {
        return s_.outside(frame, s_.wipe_bundle(), activity) && s_.same_dungeon_observation(context);
    }

    json read_state() {
        try {
            GameWindow* window = s_.game_window();
            if (!window) throw ObservationUnavailable(std::string(MSG_REPAIR_READ_PENDING) + "game window");
            return read_repair_state_for_job(window->pid(), s_.stop_token(), [this] { s_.check(); }, phase(), s_.repair_session_factory);
        } catch (const MapReadPending& e) {
            throw ObservationUnavailable(std::string(MSG_REPAIR_READ_PENDING) + e.what());
        } catch (const MemoryValueError& e) {
            throw ObservationUnavailable(std::string(MSG_REPAIR_READ_PENDING) + e.what());
        } catch (const MemoryOsError& e) {
            throw ObservationUnavailable(std::string(MSG_REPAIR_READ_PENDING) + e.what());
        }
    }

    // Binds the navigator, dialogue or shop scene of this state.
    PreparedBundle prepare(const json& state) {
        const std::shared_ptr<UiRouteRuntime> runtime = s_.ui_route_runtime();
        GameWindow* window = s_.game_window();
        if (!runtime || !window) throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + text_of(state, "kind"));
        return prepare_repair_state(*runtime, *window, state, dungeon_execution::scope_guard(s_)).second;
    }

    Pass observe() {
        const ObservationContext context = s_.dungeon_observation_context();
        const GameFrame frame = s_.capture_frame();
        if (fullscreen_popup::recover_fullscreen_popup(s_, &frame)) {
            outside_ = 0;
            return Pass::again;
        }
        const json activity = s_.dungeon_activity();
        if (!s_.same_dungeon_observation(context)) throw InputInterrupted(MSG_REPAIR_OBSERVE_CHANGED);
        seen_.clear();
        if (phase() == "exit") {
            exit_step(frame, activity, context);
            return Pass::observed;
        }
        json state;
        const bool travelling = activity_flag(activity, "IsAutoTraveling", "autoTravel");
        if (phase() == "field" || (phase() == "travel" && travelling)) {
            state = {{"kind", "none"}};
        } else if (phase() == "return" && outside_now(frame, activity, context)) {
            state = {{"kind", "field"}};
        } else {
            state = read_state();
            if (!s_.same_dungeon_observation(context)) throw InputInterrupted(MSG_REPAIR_READ_CHANGED);
        }
        seen_ = text_of(state, "kind");
        return route_step(state, frame, activity, context) ? Pass::complete : Pass::observed;
    }

    void exit_step(const GameFrame& frame, const json& activity, const ObservationContext& context) {
        if (const auto kind = warning_kind(s_.prepared_text(frame, s_.repair_bundle(), "repair.party_warning.observe"))) {
            cancel_warning(*kind);
            return;
        }
        const PreparedBundle& wipe = s_.wipe_bundle();
        if (outside_now(frame, activity, context)) {
            if (++outside_ < 2) return;
            s_.clear_encounter();
            save({{"phase", "field"}});
            s_.status(std::string(MSG_REPAIR_LEFT_ABYSS));
            key(".", {{"phase", "navigator"}});
            return;
        }
        outside_ = 0;
        if (s_.exit_confirmation(frame, wipe)) {
            click("abyss.wipe", "abyss.wipe.confirm");
            return;
        }
        if (const auto footer = s_.current_result_buttons(frame); footer && footer->contains("exit")) {
            s_.remember_result_buttons(*footer, context);
            s_.send_owned_result_action("exit");
            return;
        }
        if (s_.dungeon_signal(frame) == "entry" || s_.entry_port().abyss_start(frame) == std::optional<std::string>("list")) {
            key("ESC");
            return;
        }
        const PreparedRecord* icon = find_prepared_role(wipe, "abyss.wipe.exit_icon");
        if (icon && exit_icon_visible(frame, *icon, s_.wipe_detection(), *execution_rules::region_overrides(s_.rules())) &&
            s_.field_ready(frame)) {
            send({{"click", "abyss.wipe", "abyss.wipe.exit"}, {"click", "abyss.wipe", "abyss.wipe.confirm"}});
        }
    }

    // Applies a decision of the pure helpers: a save, a press saved before
    // it, or the shortage stop.
    void apply(const RepairDecision& decision, const std::function<void(const json&)>& press = {}) {
        switch (decision.kind) {
            case RepairDecision::Kind::None:
                return;
            case RepairDecision::Kind::Save:
                save(decision.changes);
                break;
            case RepairDecision::Kind::Press:
                press(decision.changes);
                break;
            case RepairDecision::Kind::Shortage:
                save(decision.changes);
                s_.set_run({{"state", "stopped_repair_gold"}});
                throw RepairGoldShortage(decision.message);
        }
        if (!decision.status.empty()) s_.status(decision.status);
    }

    bool route_step(const json& state, const GameFrame& frame, const json& activity, const ObservationContext& context) {
        const std::string now = phase();
        const std::string kind = text_of(state, "kind");
        const bool dialogue_idle =
            activity_flag(activity, "IsDialoguePlaying", "dialogue") && !activity_flag(activity, "IsWaitingForSelection", "dialogue");
        if (now == "return") return return_step(state, frame, activity, context);
        if (now == "field") {
            if (s_.field_ready(frame)) key(".", {{"phase", "navigator"}});
            return false;
        }
        if (now == "travel" && activity_flag(activity, "IsAutoTraveling", "autoTravel")) {
            if (!flag(trip_, "wings_reserved")) {
                key("T", {{"wings_reserved", true}});
                s_.status(std::string(MSG_REPAIR_WINGS));
            }
            return false;
        }
        if (text_of(trip_, "payment") == "possibly_sent") {
            apply(settle_payment(trip_, state));
            return false;
        }
        if (kind == "confirmation") {
            apply(at_confirmation(trip_, state), [this](const json& changes) { click(REPAIR_SCENE, "repair.confirm", changes); });
            return false;
        }
        if (kind == "shop") {
            apply(at_shop(trip_, state), [this, &state](const json& changes) {
                prepare(state);
                click("repair.shop", "repair.shop.all", changes);
            });
            return false;
        }
        if (kind == "dialogue" && (now == "travel" || now == "dialogue" || now == "shop")) {
            dialogue_step(state, dialogue_idle);
            return false;
        }
        if (kind == "navigator" && (now == "field" || now == "navigator")) {
            navigator_step(state);
            return false;
        }
        if (kind == "none" && now == "navigator" && s_.field_ready(frame)) {
            key(".", {{"phase", "navigator"}});
        } else if (kind == "none" && now == "shop" && dialogue_idle) {
            click(REPAIR_SCENE, "repair.dialogue.advance");
        }
        return false;
    }

    void dialogue_step(const json& state, bool dialogue_idle) {
        const std::string wanted = normalized(text_of(repair_route_rules().at("labels"), "repair"));
        std::vector<const json*> keywords;
        bool special_buttons = false;
        static const json none = json::array();
        const auto list = [](const json& record, const char* key) -> const json& {
            const auto it = record.find(key);
            return it != record.end() && it->is_array() ? *it : none;
        };
        for (const json& group : list(state, "special")) {
            if (!group.is_object()) continue;
            for (const json& button : list(group, "buttons")) {
                special_buttons = true;
                if (button.is_object() && !wanted.empty() && normalized(text_of(button, "text")) == wanted) keywords.push_back(&button);
            }
        }
        if (keywords.size() == 1 && flag(*keywords.front(), "enabled") && flag(*keywords.front(), "event")) {
            prepare(state);
            send({{"click", "repair.dialogue", "repair.dialogue.open"}, {"click", std::string(REPAIR_SCENE), "repair.dialogue.advance"}},
                 {{"phase", "shop"}});
            return;
        }
        if (phase() == "shop" && list(state, "general").empty() && !special_buttons && dialogue_idle) {
            click(REPAIR_SCENE, "repair.dialogue.advance");
        }
    }

    void navigator_step(const json& state) {
        const PreparedBundle bundle = prepare(state);
        const PreparedRecord* forge = find_prepared_role(bundle, "repair.navigator.forge");
        if (forge && forge->enabled()) {
            click("repair.navigator", "repair.navigator.forge", {{"phase", "travel"}});
            s_.status(std::string(MSG_REPAIR_FORGE_CHOSEN));
            return;
        }
        const PreparedRecord* main = find_prepared_role(bundle, "repair.navigator.main");
        if (main && main->enabled() && !flag(main->metadata(), "already_selected")) {
            click("repair.navigator", "repair.navigator.main", {{"phase", "navigator"}});
        }
    }

    bool return_step(const json& state, const GameFrame& frame, const json& activity, const ObservationContext& context) {
        const std::string kind = text_of(state, "kind");
        const bool out = kind == "field" || outside_now(frame, activity, context);
        if (!out) {
            outside_ = 0;
            if (kind == "shop" || kind == "confirmation" || kind == "dialogue") key("ESC");
            return false;
        }
        if (++outside_ < 2) return false;
        s_.clear_encounter();
        save({{"phase", "complete"}});
        s_.set_run({{"state", "running"}});
        s_.repair_satisfied_ = true;
        s_.repair_warning_reported_ = false;
        s_.status(std::string(MSG_REPAIR_COMPLETE));
        return true;
    }
};

const PreparedBundle& DungeonAutomation::repair_bundle() {
    const std::shared_ptr<UiRouteRuntime> runtime = ui_route_runtime();
    GameWindow* window = game_window();
    if (!runtime || !window) throw CoordinatePreparationRequired(std::string(MSG_WIPE_NO_ROLE) + std::string(REPAIR_SCENE));
    runtime->validate_prepared_window(*window);
    return runtime->prepared_bundle(REPAIR_SCENE, repair_selector(REPAIR_SCENE));
}

std::optional<DungeonAutomation::WarningVerdict> DungeonAutomation::observe_warning(const GameFrame& frame, const ObservationContext& context) {
    if (dungeon().module != "abyss" || !abyss_repair_enabled_) return std::nullopt;
    const auto kind = warning_kind(prepared_text(frame, repair_bundle(), "repair.party_warning.observe"));
    if (!kind || !same_dungeon_observation(context)) return std::nullopt;
    if (repair_satisfied_) {
        if (!repair_warning_reported_) {
            repair_warning_reported_ = true;
            status(std::string(MSG_REPAIR_WARNING_REMAINS));
        }
        return WarningVerdict::waiting;
    }
    repair_pending_ = RepairPending{*kind, context};
    return WarningVerdict::repair;
}

bool DungeonAutomation::unfinished_trip() { return store() && repair_trip_unfinished(store()->snapshot()); }

void DungeonAutomation::recover_repair() {
    if (dungeon().module != "abyss" || !abyss_repair_enabled_) throw MiniError(MSG_REPAIR_ABYSS_JOB_ONLY);
    if (!repair_pending_ && !unfinished_trip()) throw MiniError(MSG_REPAIR_NOTHING_PENDING);
    RepairTrip(*this).run();
}

}  // namespace mini_torvek::dungeon
