#include "mini_torvek/dungeon/source_hunt_port.hpp"

#include <algorithm>
#include <cmath>

#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::dungeon {

using nlohmann::json;
namespace dx = dungeon_execution;

namespace {

constexpr base::Seconds HUNT_POLL{0.8};
constexpr double NOTCH = -120.0;

}  // namespace

SourceHunt::SourceHunt(DungeonAutomation& service) : service_(service) {}

const std::vector<std::pair<std::string, PreparedRecord>>& SourceHunt::bundle(const json& state) {
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (!runtime) throw CoordinatePreparationRequired(std::string(MSG_HUNT_ROLE) + "hunt.entry");
    return runtime->prepared_bundle("hunt.entry", state);
}

const PreparedRecord& SourceHunt::record(const json& state, std::string_view role) {
    const PreparedRecord* found = find_prepared_role(bundle(state), role);
    if (found == nullptr) throw DungeonObservationPending(std::string(MSG_HUNT_ROLE) + std::string(role));
    return *found;
}

NormalizedRegion SourceHunt::roi(const json& state, std::string_view role) {
    const json& r = record(state, role).metadata().at("normalized_roi");
    return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
}

std::vector<TextBox> SourceHunt::rows(const GameFrame& capture, const NormalizedRegion& region) {
    return adaptive_ui::read_rows(*service_.rules(), service_ocr(service_), capture, region);
}

std::vector<TextBox> SourceHunt::read(const GameFrame& capture, const std::vector<std::string>& purposes) {
    const bool footer = std::find(purposes.begin(), purposes.end(), "footer") != purposes.end();
    return rows(capture, roi(state_, footer ? "hunt.footer" : "hunt.header"));
}

bool SourceHunt::entry_context(const GameFrame& capture) {
    const std::string name = normalized(destination_.name);
    if (name.empty()) return false;
    for (const TextBox& row : read(capture, {"header"})) {
        if (normalized(row.text).find(name) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> SourceHunt::classify_entry_screen(const GameFrame& capture) {
    if (entry_context(capture)) return "entry";
    return std::nullopt;
}

CoordinateRef SourceHunt::region(std::string_view name) {
    if (name != "COMBAT_ENTER_REGION") throw DungeonObservationPending(std::string(MSG_HUNT_ROLE) + std::string(name));
    return service_.ui_route_runtime()->prepared_ref("hunt.entry", "hunt.enter", state_);
}

GameFrame SourceHunt::frame() {
    service_.check();
    service_.coordinate_step();
    if (!service_.observation_foreground()) throw InputInterrupted(MSG_HUNT_FOREGROUND);
    frame_scope_ = std::make_pair(dx::scope(service_), last_input_stamp());
    return service_.game_window()->capture();
}

bool SourceHunt::frame_current() {
    GameWindow* window = service_.game_window();
    return frame_scope_ && *frame_scope_ == std::make_pair(dx::scope(service_), last_input_stamp()) && window != nullptr &&
           window->is_foreground();
}

GameFrame SourceHunt::wait_entry() {
    for (;;) {
        GameFrame capture = frame();
        if (fullscreen_popup::recover_fullscreen_popup(service_, &capture)) continue;
        if (entry_context(capture)) {
            if (!frame_current()) throw InputInterrupted(MSG_HUNT_USER_INPUT);
            return capture;
        }
        service_.status(std::string(MSG_HUNT_ENTRY_WAIT));
        service_.sleep(HUNT_POLL);
    }
}

void SourceHunt::take(const json& destination, bool double_loot) {
    dungeon_profiles::validate_destination("hunt", destination);
    const auto text = [&destination](const char* key) {
        const auto it = destination.find(key);
        return it != destination.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    destination_ = {text("name"), text("difficulty"), text("party"), text("section")};
    has_destination_ = true;
    double_loot_ = double_loot;
}

void SourceHunt::configure_initial(const std::string& module, const json& destination, bool free, bool double_loot) {
    if (module != "hunt" || free) throw MiniError(MSG_HUNT_PAID_ONLY);
    take(destination, double_loot);
    wait_entry();
    const dx::Handlers handlers = {{"difficulty", [this](const dx::Guard* first) {
                                        InputOptions options;
                                        if (first != nullptr) options.guard = *first;
                                        options.skip_if_guard_fails = true;
                                        const CoordinateRef reference = service_.ui_route_runtime()->prepared_ref(
                                            "hunt.entry", "hunt.difficulty." + destination_.difficulty, state_);
                                        return service_.input("click", reference, options);
                                    }}};
    dx::run_selection(service_, *service_.rules(), "dungeon.select.hunt", handlers, {}, destination.dump());
    state_["scroll"] = 0;
    configure_options(module, destination, free, double_loot);
}

void SourceHunt::configure_options(const std::string& module, const json& destination, bool free, bool double_loot) {
    if (module != "hunt" || free) throw MiniError(MSG_HUNT_NO_FREE_ROUTE);
    take(destination, double_loot);
    if (toggle_scope_ && toggle_scope_->first == double_loot_ && dx::owns(service_, toggle_scope_->second)) return;
    for (;;) {
        GameFrame capture = frame();
        const json scroll = state_.at("scroll");
        const std::optional<std::string> option = select_layout(capture);
        if (option == "selected" || option == "available") {
            if ((*option == "selected") != double_loot_) {
                InputOptions options;
                options.guard = [this] { return frame_current(); };
                options.skip_if_guard_fails = true;
                const CoordinateRef reference =
                    service_.ui_route_runtime()->prepared_ref("hunt.entry", "hunt.double", state_);
                if (!service_.input("click", reference, options)) throw InputInterrupted(MSG_HUNT_OPTION_CHANGED);
            }
            toggle_scope_ = std::make_pair(double_loot_, dx::scope(service_));
            return;
        }
        if (fullscreen_popup::recover_fullscreen_popup(service_, &capture) || state_.at("scroll") != scroll) continue;
        if (option == "disabled" && service_.stops_on_currency_exhaustion()) service_.check_dungeon_currency();
        service_.status(std::string(MSG_HUNT_OPTION_WAIT));
        service_.sleep(HUNT_POLL);
    }
}

std::optional<std::string> SourceHunt::select_layout(const GameFrame& capture) {
    const auto needs_notches = [](const PreparedRecord* scroll) {
        return scroll != nullptr && scroll->metadata().value("scroll_events", 0) > 0;
    };
    std::vector<TextBox> captions;
    for (const TextBox& row : rows(capture, roi(state_, "hunt.list"))) {
        if (normalized(row.text) == normalized("더블루팅")) captions.push_back(row);
    }
    if (captions.size() != 1) {
        const PreparedRecord* title = find_prepared_role(bundle(state_), "hunt.double.title");
        const bool shown = title != nullptr && title->visible() && title->ocr_rect() && title->ocr_rect()->contains(title->rect());
        const PreparedRecord* scroll = find_prepared_role(bundle(state_), "hunt.scroll");
        if (!shown && needs_notches(scroll)) scroll_option(scroll->metadata());
        return std::nullopt;
    }
    const GameWindow* window = service_.game_window();
    const Point centre = center(captions.front().region);
    const double cx = centre.x * window->width(), cy = centre.y * window->height();
    std::optional<json> winner;
    double best = 0;
    for (int goals = 1; goals <= 3; ++goals) {
        for (int lines = goals; lines <= 3 * goals; ++lines) {
            const json base = {{"goals", goals}, {"lines", lines}, {"party", state_.at("party")}, {"scroll", 0}};
            json offsets = json::array({0});
            if (const PreparedRecord* scroll = find_prepared_role(bundle(base), "hunt.scroll")) {
                offsets = scroll->metadata().value("scroll_states", offsets);
            }
            for (const json& offset : offsets) {
                json variant = base;
                variant["scroll"] = offset;
                const PreparedRecord* title = find_prepared_role(bundle(variant), "hunt.double.title");
                if (title == nullptr) continue;
                const Rect& r = title->rect();
                const double distance = std::abs(cy - (r.top() + r.height() / 2));
                if (cx < r.left() || cx > r.right() || distance > r.height()) continue;
                if (!winner || distance < best) {
                    winner = variant;
                    best = distance;
                }
            }
        }
    }
    if (!winner) return std::nullopt;
    state_ = *winner;
    const PreparedRecord* scroll = find_prepared_role(bundle(state_), "hunt.scroll");
    if (needs_notches(scroll)) {
        scroll_option(scroll->metadata());
        return std::nullopt;
    }
    return dungeon_routes::entry_option_state(*service_.rules(), capture, roi(state_, "hunt.double"), "dungeon");
}

void SourceHunt::scroll_option(const json& plan) {
    const int notches = plan.value("scroll_events", 0);
    const double step = plan.value("wheel_step_ui", 0.0);
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    std::optional<DungeonScope> after;
    for (int i = 0; i < notches; ++i) {
        InputOptions options;
        if (i == 0) {
            options.guard = [this] { return frame_current(); };
        } else {
            options.guard = [this, after] { return dx::owns(service_, after); };
        }
        options.skip_if_guard_fails = true;
        const CoordinateRef reference = service_.ui_route_runtime()->prepared_ref("hunt.entry", "hunt.scroll", state_);
        if (!service_.input("scroll", std::make_pair(reference, NOTCH), options)) {
            throw InputInterrupted(MSG_HUNT_SCROLL_CHANGED);
        }
        // Whole offsets stay integers, as the prepared variants name them.
        const double next = state_.at("scroll").get<double>() + step;
        state_["scroll"] = next == std::floor(next) ? json(static_cast<std::int64_t>(next)) : json(next);
        after = dx::scope(service_);
    }
}

CoordinateRef SourceHunt::enter(bool free) {
    if (free || !has_destination_) throw MiniError(MSG_HUNT_NO_ENTRY);
    state_["party"] = true;
    const CoordinateRef reference = service_.ui_route_runtime()->prepared_ref("hunt.entry", "hunt.enter", state_);
    InputOptions options;
    const std::optional<DungeonScope> owned = toggle_scope_ ? std::optional<DungeonScope>(toggle_scope_->second) : std::nullopt;
    options.guard = [this, owned] { return dx::owns(service_, owned); };
    options.skip_if_guard_fails = true;
    options.before_send = [this] { service_.reserve_dungeon_admission(); };
    if (!service_.input("click", reference, options)) throw InputInterrupted(MSG_HUNT_ENTRY_CHANGED);
    toggle_scope_.reset();
    return reference;
}

}  // namespace mini_torvek::dungeon
