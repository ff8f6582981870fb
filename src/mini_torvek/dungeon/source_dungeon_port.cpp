#include "mini_torvek/dungeon/source_dungeon_port.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::dungeon {

using nlohmann::json;

namespace {

const json ABYSS_GROUP_ORDER = json::array({"harbor", "madness", "waterway"});
constexpr double DEFAULT_CYCLE_SECONDS = 15.0;
constexpr double REPORT_SECONDS = 15.0;
constexpr base::Seconds POLL{0.5};

std::string tenths(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string id_of(std::span<const fixed_dungeon::NamedId> table, const std::string& label) {
    for (const auto& row : table) {
        if (row.label == label) return std::string(row.id);
    }
    return {};
}

json port_destination_json(const Destination& d) {
    return {{"difficulty", d.difficulty}, {"name", d.name}, {"party", d.party}, {"section", d.section}};
}

Destination port_destination_of(const json& d) {
    const auto text = [&d](const char* key) {
        const auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return {text("name"), text("difficulty"), text("party"), text("section")};
}

// Restores the port's OCR scene when a classification ends.
class SceneScope {
public:
    explicit SceneScope(SourceDungeon& port) : port_(port), previous_(port.ocr_scene()) {}
    ~SceneScope() { port_.set_ocr_scene(previous_); }
    SceneScope(const SceneScope&) = delete;
    SceneScope& operator=(const SceneScope&) = delete;

private:
    SourceDungeon& port_;
    std::string previous_;
};

}  // namespace

SourceDungeon::SourceDungeon(DungeonAutomation& service, SourceDungeonOptions options)
    : service_(service), options_(std::move(options)) {
    module_ = service.dungeon().module ? service.dungeon().module : std::optional<std::string>("abyss");
    observer_ = std::make_unique<PreparedDungeonObserver>(*this);
}

SourceDungeon::~SourceDungeon() = default;

void SourceDungeon::seed(const json& destination, bool free, bool double_loot) {
    destination_ = port_destination_of(destination.is_object() ? destination : json::object());
    has_destination_ = destination.is_object() && !destination.empty();
    free_ = free;
    double_loot_ = double_loot;
    if (destination_.party == "함께하기") {
        selected_party_ = "together";
    } else if (destination_.party == "혼자하기") {
        selected_party_ = "solo";
    } else {
        selected_party_.reset();
    }
    observer_->module = module_;
    observer_->destination = destination_;
    observer_->free = free_;
    observer_->double_loot = double_loot_;
}

AutomationService& SourceDungeon::service() { return service_; }

const RuleSnapshot& SourceDungeon::rules() {
    rules_ = service_.rules();
    return *rules_;
}

UiRouteRuntime& SourceDungeon::runtime() {
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (!runtime) throw InputInterrupted(std::string(MSG_NO_ROUTE_SNAPSHOT) + "no route runtime");
    return *runtime;
}

GameWindow& SourceDungeon::window() {
    GameWindow* game = service_.game_window();
    if (game == nullptr) throw InputInterrupted(std::string(MSG_NO_ROUTE_SNAPSHOT) + "no game window");
    return *game;
}

// ---- scopes and ownership ----

std::string SourceDungeon::settings_text() const {
    return json{{"module", module_ ? json(*module_) : json()},
                {"free", free_},
                {"double_loot", double_loot_},
                {"destination", has_destination_ ? port_destination_json(destination_) : json()}}
        .dump();
}

SelectionScope SourceDungeon::selection_scope() {
    const UiRouteSnapshotPtr taken = snapshot();
    return {dungeon_execution::scope(service_), settings_text(), taken->signature, taken->generation};
}

bool SourceDungeon::owns_selection(const std::optional<SelectionScope>& scope) {
    if (!scope || !(*scope == selection_scope())) return false;
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    if (!stamp || stamp != service_.input_stamps().own) return false;
    return last_input_stamp() == stamp;
}

void SourceDungeon::clear_selection_checkpoint() {
    selection_sent_.clear();
    toggle_pending_.clear();
    owned_entry_scope_.reset();
    // The mission list is read again too: after an entry the screen it was
    // read from is gone, and a kept model would steer the next one.
    goddess_state_scope_.reset();
}

bool SourceDungeon::owns_entry_context() { return owns_selection(owned_entry_scope_); }

std::vector<TextBox> SourceDungeon::footer_rows(const GameFrame& frame) {
    return observer_->read(*service_.rules(), frame, {"footer"}, std::string("goddess.entry"));
}

// ---- prepared states ----

json SourceDungeon::prepared_state(std::string_view scene, const json& parameters) {
    json state = json::object();
    if (scene == "abyss.entry") {
        state = {{"selected_party", selected_party_ ? json(*selected_party_) : json()},
                 {"play_mode_visible", true},
                 {"entry_button_visible", true},
                 {"left_button_visible", false},
                 {"chance_meeting_active", true},
                 {"has_unique_rewards", abyss_has_unique_rewards_}};
        if (!selected_party_) state.erase("selected_party");
    } else if (scene == "vanguard.entry") {
        state = {{"entry_button_visible", true},
                 {"left_button_visible", false},
                 {"matching_active", true},
                 {"matching_enabled", true}};
    } else if (scene == "goddess.list") {
        state = {{"destination_name", destination_.name}, {"graph_scroll_offset", graph_scroll_offset_}};
    } else if (scene == "goddess.entry") {
        state = goddess_entry_parameters();
    }
    if ((scene.starts_with("abyss.") || scene.starts_with("goddess.")) && module_) state["module"] = *module_;
    if (parameters.is_object()) state.update(parameters);
    return state;
}

json SourceDungeon::goddess_list_parameters(const GameFrame*) { return json::object(); }

const std::vector<std::pair<std::string, PreparedRecord>>& SourceDungeon::prepared_bundle(std::string_view scene,
                                                                                          const json& state) {
    return runtime().prepared_bundle(scene, state);
}

json SourceDungeon::entry_parameters(const GameFrame& capture) {
    const RuleSnapshot& r = rules();
    const auto layout = observer_->footer_layout(r, capture);
    if (!layout || layout->empty() || layout->size() > 2) return prepared_state("abyss.entry", json::object());
    json parameters = {{"play_mode_visible", true},
                       {"entry_button_visible", true},
                       {"left_button_visible", layout->size() == 2},
                       {"chance_meeting_active", observer_->matching(r, capture).has_value()}};
    if (selected_party_) parameters["selected_party"] = *selected_party_;
    return parameters;
}

// ---- snapshots, guards and waits ----

UiRouteSnapshotPtr SourceDungeon::snapshot() {
    UiRouteSnapshotPtr taken = runtime().refresh(window(), true);
    if (!taken || !taken->available) {
        throw InputInterrupted(std::string(MSG_NO_ROUTE_SNAPSHOT) + (taken ? taken->reason : "unavailable"));
    }
    return taken;
}

std::function<bool()> SourceDungeon::guard(const UiRouteSnapshotPtr& expected, std::function<bool()> predicate) {
    return [this, expected, predicate = std::move(predicate)] {
        service_.check();
        if (!window().is_foreground()) return false;
        if (module_ == "abyss" && service_.reuse_abyss_options() && !service_.abyss_repeat_current()) return false;
        UiRouteRuntime& r = runtime();
        r.same_snapshot(r.refresh(window(), true), expected);
        const bool answer = !predicate || predicate();
        r.same_snapshot(r.refresh(window(), true), expected);
        return answer;
    };
}

base::Seconds SourceDungeon::observation_cycle() {
    return base::Seconds(execution_rules::number(rules(), "dungeon.observation.cycle_seconds", DEFAULT_CYCLE_SECONDS));
}

SourceDungeon::Seen SourceDungeon::wait(const Predicate& predicate, const std::string& description, base::Seconds timeout,
                                        const std::function<void()>& before_capture, bool popup_recovery) {
    base::Clock& clock = service_.clock();
    const double cycle_seconds = std::min(timeout.count(), observation_cycle().count());
    const auto cycle = std::chrono::duration_cast<base::MonoTime::duration>(base::Seconds(cycle_seconds));
    const base::MonoTime start = clock.monotonic_now();
    base::MonoTime deadline = start + cycle;
    double next_report = REPORT_SECONDS;
    const auto elapsed = [&] { return std::chrono::duration<double>(clock.monotonic_now() - start).count(); };
    service_.status(std::string(MSG_SCREEN_CHECK) + description);
    service_.coordinate_step();
    bool failed = false;
    for (;;) {
        service_.check();
        if (service_.observation_foreground()) {
            UiRouteSnapshotPtr taken = snapshot();
            if (before_capture) before_capture();
            GameFrame capture = window().capture();
            if (predicate(capture)) {
                if (failed) {
                    service_.status(std::string(MSG_SCREEN_CHECKED) + description + " · " + tenths(elapsed()) + "초");
                }
                return {std::move(taken), std::move(capture)};
            }
            if (popup_recovery && fullscreen_popup::recover_fullscreen_popup(service_, &capture)) {
                deadline = clock.monotonic_now() + cycle;
                continue;
            }
        }
        failed = true;
        if (clock.monotonic_now() >= deadline) throw DungeonObservationPending(description + std::string(MSG_SCREEN_RETRY));
        if (elapsed() >= next_report) {
            service_.status(std::string(MSG_SCREEN_WAIT) + description + " · " + tenths(elapsed()) + "초");
            next_report += REPORT_SECONDS;
        }
        service_.sleep(POLL);
    }
}

// ---- prepared inputs ----

CoordinateRef SourceDungeon::resolve(const std::string& scene, const std::string& role, const json& parameters) {
    return runtime().prepared_ref(scene, role, prepared_state(scene, parameters));
}

CoordinateRef SourceDungeon::click(const std::string& scene, const std::string& role, const std::string& description,
                                   const json& parameters) {
    ocr_scene_ = scene;
    return prepared_selection(scene, role, description, parameters);
}

CoordinateRef SourceDungeon::prepared_selection(const std::string& scene, const std::string& role,
                                                const std::string& description, const json& parameters) {
    service_.check();
    for (const auto& [sent_role, scope] : selection_sent_) {
        (void)sent_role;
        if (!owns_selection(scope)) {
            clear_selection_checkpoint();
            break;
        }
    }
    const UiRouteSnapshotPtr taken = snapshot();
    const CoordinateRef reference = resolve(scene, role, parameters);
    if (const auto it = selection_sent_.find(role); it != selection_sent_.end() && owns_selection(it->second)) {
        return reference;
    }
    const SelectionScope scope = selection_scope();
    try {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        InputOptions options;
        options.guard = guard(taken);
        options.skip_if_guard_fails = true;
        if (!service_.input("click", reference, options)) {
            const auto& reason = service_.input_defer_reason();
            throw InputInterrupted(reason ? *reason : std::string(MSG_SELECTION_SKIPPED));
        }
    } catch (const InputInterrupted& e) {
        service_.status(description + std::string(MSG_SELECTION_HELD) + e.what());
        throw;
    }
    if (owns_selection(scope)) {
        selection_sent_[role] = scope;
        if (scene == "abyss.entry" || scene == "vanguard.tab" || role == "dungeon.list.enter") owned_entry_scope_ = scope;
    }
    return reference;
}

CoordinateRef SourceDungeon::prepared_action(const std::string& scene, const std::string& role, const json& parameters) {
    snapshot();
    const CoordinateRef reference = resolve(scene, role, parameters);
    const UiRouteSnapshotPtr taken = snapshot();
    InputOptions options;
    options.guard = guard(taken);
    options.skip_if_guard_fails = true;
    if (role == "dungeon.entry.confirm" || role == "abyss.entry.confirm" || role == "vanguard.entry.confirm") {
        options.before_send = [this] { service_.reserve_dungeon_admission(); };
    }
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    if (!service_.input("click", reference, options)) throw InputInterrupted(MSG_ACTION_SKIPPED);
    return reference;
}

bool SourceDungeon::pending_toggle(const std::string& role, bool value) {
    const auto it = toggle_pending_.find(role);
    return it != toggle_pending_.end() && it->second.first == value && owns_selection(it->second.second);
}

void SourceDungeon::remember_toggle(const std::string& role, bool value) { toggle_pending_[role] = {value, selection_scope()}; }

std::optional<bool> SourceDungeon::matching_once(const std::string& role, bool wanted) {
    if (pending_toggle(role, wanted)) return std::nullopt;
    service_.check();
    service_.coordinate_step();
    if (!service_.observation_foreground()) throw InputInterrupted(MSG_MATCHING_FOREGROUND);
    const GameFrame capture = window().capture();
    const auto toggle = observer_->matching(rules(), capture);
    if (!toggle) {
        service_.status(std::string(MSG_MATCHING_UNREAD));
        return std::nullopt;
    }
    return toggle->selected;
}

void SourceDungeon::prepare_menu_state() {
    service_.coordinate_step();
    const UiRouteSnapshotPtr taken = snapshot();
    RouteStateRequest request;
    request.cancel = service_.stop_token();
    request.module = module_;
    request.target = "menu_abyssDungeon";
    request.reader = options_.route_state_reader;
    request.owner = dungeon_execution::scope_guard(service_);
    PreparedBundle bound;
    try {
        bound = prepare_route_state(runtime(), window(), "main_menu", request);
    } catch (const ObservationUnavailable& e) {
        throw DungeonObservationPending(e.what());
    }
    std::vector<int> deltas;
    if (const PreparedRecord* scroll = find_prepared_role(bound, "menu.scroll")) {
        const json& metadata = scroll->metadata();
        if (metadata.contains("wheel_deltas")) deltas = metadata.at("wheel_deltas").get<std::vector<int>>();
    }
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    for (const int delta : deltas) {
        const CoordinateRef reference = resolve("main_menu", "menu.scroll", json::object());
        InputOptions options;
        options.guard = guard(taken);
        options.skip_if_guard_fails = true;
        if (!service_.input("scroll", std::make_pair(reference, static_cast<double>(delta)), options)) {
            throw InputInterrupted(MSG_MENU_SCROLL_CHANGED);
        }
    }
}

void SourceDungeon::selection_route(std::string_view key,
                                    const std::vector<std::pair<std::string, std::function<void()>>>& handlers) {
    dungeon_execution::Handlers named;
    for (const auto& [name, handler] : handlers) {
        named.emplace_back(name, [](const dungeon_execution::Guard*) { return true; });
    }
    const std::vector<dungeon_execution::SelectionStep> steps = dungeon_execution::selection_route(rules(), key, named);
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    for (const dungeon_execution::SelectionStep& step : steps) {
        if (step.action == "wait") {
            service_.sleep(step.seconds);
            continue;
        }
        for (const auto& [name, handler] : handlers) {
            if (name == step.target) handler();
        }
    }
}

// ---- classification ----

std::optional<std::string> SourceDungeon::classify_entry_screen(const GameFrame& capture) {
    const SceneScope restore(*this);
    const RuleSnapshot& r = rules();
    const auto forget = [this] {
        abyss_checkpoint_.reset();
        clear_selection_checkpoint();
    };
    if (module_ == "abyss") {
        if (owned_entry_scope_ && owns_selection(owned_entry_scope_)) {
            ocr_scene_ = "abyss.entry";
            if (observer_->entry_context(r, capture)) return "entry";
        }
        ocr_scene_ = "abyss.list";
        if (const auto start = observer_->abyss_start(r, capture)) {
            abyss_checkpoint_.reset();
            if (*start == "field" || owned_entry_scope_) clear_selection_checkpoint();
            return start;
        }
        ocr_scene_ = "abyss.entry";
        if (observer_->entry_context(r, capture)) return "entry";
        ocr_scene_ = "main_menu";
        const std::vector<TextBox> rows = observer_->read(r, capture, {"menu"}, "main_menu");
        const auto abyss = std::count_if(rows.begin(), rows.end(), [](const TextBox& row) { return norm(row.text) == norm("어비스"); });
        if (abyss == 1) {
            forget();
            return "menu";
        }
    } else if (module_ == "dungeon" || module_ == "deep") {
        ocr_scene_ = "goddess.entry";
        if (observer_->entry_context(r, capture)) return "entry";
        ocr_scene_ = "goddess.list";
        if (observer_->name_present(r, capture)) {
            std::string footer;
            for (const TextBox& row : observer_->read(r, capture, {"footer"}, "goddess.list")) footer += norm(row.text);
            if (footer.find(norm("진입")) != std::string::npos) return "list";
        }
    } else if (module_ == "vanguard") {
        ocr_scene_ = "vanguard.entry";
        if (observer_->entry_context(r, capture)) return "entry";
        std::string title;
        for (const TextBox& row : observer_->read(r, capture, {"title"}, "vanguard.tab")) title += norm(row.text);
        ocr_scene_ = "vanguard.tab";
        if (title.find(norm("늑대의숲")) != std::string::npos &&
            observer_->exact(r, capture, {"뱅가드"}, NormalizedRegion{0, 0, 1, 1}, "vanguard.tab.header")) {
            return "list";
        }
    }
    if (common_observation::common_field_ready(service_, r, capture)) {
        forget();
        return "field";
    }
    return std::nullopt;
}

std::string SourceDungeon::wait_classified(const std::string& description) {
    std::string seen;
    wait(
        [this, &seen](const GameFrame& capture) {
            const auto label = classify_entry_screen(capture);
            if (label) seen = *label;
            return label.has_value();
        },
        description);
    return seen;
}

// ---- configuration ----

void SourceDungeon::configure_initial(const std::string& module, const json& destination, bool free, bool double_loot) {
    if (module == "abyss") {
        configure_abyss(destination);
        return;
    }
    if (module == "vanguard") {
        configure_vanguard();
        return;
    }
    goddess_list_route(module, destination, free, double_loot);
}

void SourceDungeon::configure_abyss(const json& destination, const json& from_field, bool reuse_options) {
    dungeon_profiles::validate_destination("abyss", destination);
    if (!from_field.is_null() && !from_field.is_boolean()) throw MiniError(MSG_ABYSS_START_HINT);
    module_ = "abyss";
    destination_ = port_destination_of(destination);
    has_destination_ = true;
    selected_party_.reset();
    free_ = true;
    double_loot_ = false;
    ocr_scene_ = "abyss.entry";
    observer_->module = module_;
    observer_->destination = destination_;
    observer_->free = true;
    if (!reuse_options) observer_->focus_start();

    std::string start;
    if (abyss_checkpoint_ && owns_selection(abyss_checkpoint_)) {
        start = "entry";
    } else if (from_field.is_boolean()) {
        start = from_field.get<bool>() ? "field" : "list";
    } else {
        start = wait_classified("어비스 시작 화면");
    }
    const std::string party = id_of(fixed_dungeon::PARTIES, destination_.party);
    const bool resume = start == "entry" && party == "together" && owns_selection(abyss_checkpoint_);
    if (!resume) abyss_checkpoint_.reset();

    if (start == "field") {
        const UiRouteSnapshotPtr taken = snapshot();
        InputOptions options;
        options.guard = guard(taken);
        options.skip_if_guard_fails = true;
        if (!service_.input("key", std::string("ESC"), options)) throw DungeonObservationPending(MSG_ABYSS_FIELD_CHANGED);
    }
    if (start == "field" || start == "menu") {
        prepare_menu_state();
        click("main_menu", "abyss.menu", "ESC 메뉴의 어비스");
    }
    if (start != "entry") {
        click("abyss.list", "abyss.list.group." + id_of(fixed_dungeon::ABYSS_GROUPS, destination_.name), "어비스 선택",
              {{"ordered_group_ids", ABYSS_GROUP_ORDER}, {"scroll_offset", 0}});
    }
    if (!resume) {
        std::optional<SelectionScope> first;
        if (party == "together") first = selection_scope();
        const auto table = abyss_difficulties(resource_dir() / "ui-rules" / "source-abyss-difficulties.json");
        const auto level = table->keys.find(destination_.difficulty);
        const std::string difficulty = level != table->keys.end() ? level->second : std::string();
        selection_route("dungeon.select.abyss.detail",
                        {{"party",
                          [this, &party] {
                              click("abyss.entry", "abyss.party." + party, "어비스 파티 방식");
                              selected_party_ = party;
                          }},
                         {"difficulty",
                          [this, &difficulty] { click("abyss.entry", "abyss.difficulty." + difficulty, "어비스 난이도"); }}});
        if (first && owns_selection(first)) abyss_checkpoint_ = first;
    } else {
        selected_party_ = party;
        service_.status(std::string(MSG_ABYSS_SELECTION_KEPT));
    }
    if (reuse_options) return;
    if (party == "together") {
        set_matching();
        return;
    }

    // Solo: the footer shows the free entry, or the travel button first.
    std::string phase;
    const auto free_button = [this, &phase](const GameFrame& capture) {
        const RuleSnapshot& r = rules();
        if (observer_->cta(r, capture, "입장하기", true)) {
            phase = "entry";
        } else if (observer_->cta(r, capture, "이동하기", true)) {
            phase = "travel";
        } else {
            return false;
        }
        return true;
    };
    const Seen seen = wait(free_button, "혼자하기 이동/무료 입장");
    if (phase == "entry") return;
    prepared_action("abyss.entry", "abyss.entry.confirm", entry_parameters(seen.capture));
    wait([this](const GameFrame& capture) { return observer_->cta(rules(), capture, "입장하기", true).has_value(); },
         "어비스 현장 무료 입장", base::Seconds(1800.0));
}

void SourceDungeon::set_matching() {
    ocr_scene_ = "abyss.entry";
    if (abyss_checkpoint_ && !owns_selection(abyss_checkpoint_)) {
        abyss_checkpoint_.reset();
        throw InputInterrupted(MSG_ABYSS_SELECTION_LOST);
    }
    const std::optional<bool> on = matching_once("abyss.entry.match", true);
    if (!on) return;
    if (!*on) prepared_action("abyss.entry", "abyss.entry.match", {{"left_button_visible", true}});
    remember_toggle("abyss.entry.match", true);
}

// ---- the measured layout's names ----

CoordinateRef SourceDungeon::region(std::string_view name) {
    const auto& names = fixed_dungeon::FIXED_REGIONS;
    if (std::find(std::begin(names), std::end(names), name) == std::end(names)) {
        throw DungeonObservationPending(std::string(MSG_FIXED_ROLE) + std::string(name));
    }
    return runtime().prepared_ref("dungeon.fixed", std::string(name), json::object());
}

// ---- entry ----

CoordinateRef SourceDungeon::enter(bool free) {
    if (module_ == "vanguard") return vanguard_enter();
    const bool goddess = module_ == "dungeon" || module_ == "deep";
    if (goddess && (free != free_ || !has_destination_)) throw MiniError(MSG_ENTRY_CURRENCY_DIFFERS);
    if (!goddess && (module_ != "abyss" || !has_destination_)) throw MiniError(MSG_NO_ABYSS_ENTRY);
    const CoordinateRef reference = goddess ? prepared_action("goddess.entry", "dungeon.entry.confirm")
                                            : prepared_action("abyss.entry", "abyss.entry.confirm");
    if (goddess && free) prepared_action("goddess.warning", "dungeon.entry.free_warning");
    abyss_checkpoint_.reset();
    clear_selection_checkpoint();
    return reference;
}

std::optional<CoordinateRef> SourceDungeon::entry_target(const GameFrame* capture) {
    if (module_ == "vanguard") return vanguard_entry_target(capture);
    service_.check();
    if (!(module_ == "abyss" || module_ == "dungeon" || module_ == "deep") || !has_destination_) return std::nullopt;
    ocr_scene_ = "abyss.entry";
    if (capture == nullptr) return resolve("abyss.entry", "abyss.entry.confirm", json::object());
    const RuleSnapshot& r = rules();
    if (!observer_->entry(r, *capture, true)) return std::nullopt;
    const auto layout = observer_->footer_layout(r, *capture);
    if (!layout || layout->empty() || layout->size() > 2) return resolve("abyss.entry", "abyss.entry.confirm", json::object());
    json state = entry_parameters(*capture);
    if (module_) state["module"] = *module_;
    return runtime().prepared_ref("abyss.entry", "abyss.entry.confirm", state);
}

}  // namespace mini_torvek::dungeon
