#include "mini_torvek/life/source_life_port.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::life {
namespace {

// The route's steps when each is one of `allowed`, between `fewest` and 12
// of them; nothing otherwise.
std::optional<std::vector<std::string>> step_list(const nlohmann::json& route, std::initializer_list<std::string_view> allowed,
                                                  std::size_t fewest) {
    if (!route.is_array() || route.size() < fewest || route.size() > 12) return std::nullopt;
    std::vector<std::string> steps;
    for (const auto& step : route) {
        if (!step.is_string() || std::find(allowed.begin(), allowed.end(), step.get<std::string>()) == allowed.end()) {
            return std::nullopt;
        }
        steps.push_back(step.get<std::string>());
    }
    return steps;
}

}  // namespace

std::vector<std::string> visit_steps(const RuleSnapshot& rules) {
    const auto steps =
        step_list(execution_rules::route(rules, "processing.visit.prepared", {"menu", "tab"}), {"menu", "tab"}, 2);
    if (!steps || steps->front() != "menu" || steps->back() != "tab" ||
        std::count(steps->begin(), steps->end(), "menu") != 1) {
        throw MiniError(MSG_BAD_VISIT_STEPS);
    }
    return *steps;
}

std::vector<std::string> gather_open_steps(const RuleSnapshot& rules) {
    const auto steps = step_list(execution_rules::route(rules, "life.gather.open.prepared", {"profile", "tab", "category"}),
                                 {"profile", "tab", "category"}, 3);
    if (!steps || steps->front() != "profile" || steps->back() != "category" ||
        std::count(steps->begin(), steps->end(), "profile") != 1 ||
        std::count(steps->begin(), steps->end(), "tab") < 1) {
        throw MiniError(MSG_BAD_GATHER_OPEN_STEPS);
    }
    return *steps;
}


// ---- the port's input side ----

namespace {

using nlohmann::json;
using processing_screens::ProcessingViewUncertain;

// The crafting menu's tabs and the character menu's tabs in the order the
// game builds them.
const json CRAFTING_TAB_IDS = {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"};
const json GATHER_TAB_IDS = {"State", "CombatSkill", "LivingSkill", "Class", "MemorizeCollectionRune"};
constexpr int LIST_STEP_LIMIT = 4096;
// How long a visit waits for the facility's screens after a selection.
constexpr base::Seconds FACILITY_WAIT{15.0};
constexpr base::Seconds RECOVERY_PAUSE{0.5};
constexpr double DEFAULT_RED_FRACTION = 0.008;

// The views a visit owns once it has seen them, and those it may start from.
constexpr ProcessingView OWNED_VIEW_STATES[] = {
    ProcessingView::field,        ProcessingView::facilities,    ProcessingView::remote,     ProcessingView::local,
    ProcessingView::local_detail, ProcessingView::remote_detail, ProcessingView::slot_detail};
constexpr ProcessingView VISIT_START_STATES[] = {ProcessingView::field, ProcessingView::facilities,
                                                 ProcessingView::remote, ProcessingView::local,
                                                 ProcessingView::other_tab};

template <std::size_t N>
bool one_of(ProcessingView value, const ProcessingView (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string last_part(const std::string& role) {
    const std::size_t dot = role.rfind('.');
    return dot == std::string::npos ? role : role.substr(dot + 1);
}

bool is_fishing(const std::string& id) { return id.rfind("fishing-", 0) == 0; }

// The gather item's catalog group and its row; MiniError unless exactly one
// row has the identifier, with the same name.
struct GatherEntry {
    json group;
    json row;
};
GatherEntry gather_entry(const Catalog& catalog, const GatherNode& node) {
    const std::string& id = node.id;
    std::optional<GatherEntry> found;
    int count = 0;
    for (const auto& group : catalog.gather_catalog().at("groups")) {
        for (const auto& row : group.value("nodes", OrderedJson::array())) {
            if (row.value("id", "") != id) continue;
            ++count;
            found = GatherEntry{json::parse(group.dump()), json::parse(row.dump())};
        }
    }
    if (count != 1 || found->row.value("name", "") != node.name) throw MiniError(MSG_GATHER_CATALOG);
    found->row["skill"] = found->group.value("name", "");
    return *found;
}

json gather_travel_state(const std::string& node_id) {
    return {{"node_id", node_id},
            {"link_kind", is_fishing(node_id) ? "fishing" : "nearby"},
            {"detail_confirmed", true},
            {"requirement_met", true},
            {"link_confirmed", true},
            {"settled", true},
            {"scroll_y", 0}};
}

NormalizedRegion region_of(const json& value) {
    return {value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>(), value.at(3).get<double>()};
}

}  // namespace

SourceLife::~SourceLife() = default;

AutomationService& SourceLife::service() {
    if (!service_) throw ProcessingViewUncertain(MSG_NO_LIFE_RUNTIME);
    return *service_;
}

UiRouteRuntime& SourceLife::route_runtime() {
    AutomationService& s = service();
    std::shared_ptr<UiRouteRuntime> runtime = s.ui_route_runtime();
    if (!runtime) throw ProcessingViewUncertain(MSG_NO_LIFE_RUNTIME);
    if (!runtime->require_prepared()) throw ProcessingViewUncertain(MSG_PREPARED_ONLY);
    GameWindow* window = s.game_window();
    if (!window) throw ObservationUnavailable(MSG_NO_GAME_WINDOW);
    UiRouteSnapshotPtr snapshot = runtime->refresh(*window);
    if (!snapshot || !snapshot->available || !snapshot->context) {
        throw ProcessingViewUncertain(std::string(MSG_NO_CALCULATION_CONTEXT) + (snapshot ? snapshot->reason : ""));
    }
    runtime_ = std::move(runtime);
    snapshot_ = std::move(snapshot);
    return *runtime_;
}

SourceLife::GatherContext SourceLife::current_context() {
    route_runtime();
    // A finished foreign input counts before the context is compared.
    service().sync_input_generation(last_input_stamp());
    return {snapshot_->signature, service().input_resume_generation()};
}

CoordinateRef SourceLife::publish(const std::string& scene, const std::string& role, const json& state) {
    CoordinateRef reference = route_runtime().prepared_ref(scene, role, state);
    if (scene.rfind("gather.", 0) == 0) {
        const std::string item = gather_item_ ? gather_item_->value("id", "") : std::string();
        gather_targets_.push_back({reference, gather_context_, gather_stage_, item});
    }
    return reference;
}

bool SourceLife::guard_target(const CoordinateRef& reference) {
    for (const GatherTarget& target : gather_targets_) {
        if (!(target.reference == reference)) continue;
        const std::string item = gather_item_ ? gather_item_->value("id", "") : std::string();
        if (!(target.context == current_context()) || target.stage != gather_stage_ || target.item != item) {
            throw ProcessingViewUncertain(MSG_GATHER_TARGET_STALE);
        }
        break;
    }
    UiRouteRuntime& runtime = route_runtime();
    runtime.resolve_input(reference, *service().game_window());
    return true;
}

void SourceLife::click(const CoordinateRef& target, bool processing, const std::function<bool()>& guard) {
    InputOptions options;
    options.guard = [this, &target, &guard] { return (!guard || guard()) && guard_target(target); };
    const bool sent = processing ? service().processing_input("click", target, options)
                                 : service().input("click", target, options);
    if (!sent) throw ProcessingViewUncertain(MSG_CLICK_DEFERRED);
}

bool SourceLife::wheel(const CoordinateRef& target, double delta, bool processing) {
    InputOptions options;
    options.guard = [this, &target] { return guard_target(target); };
    const InputValue value = std::make_pair(target, delta);
    bool sent = false;
    try {
        sent = processing ? service().processing_input("scroll", value, options) : service().input("scroll", value, options);
    } catch (...) {
        if (runtime_) runtime_->release_scene();
        throw;
    }
    if (runtime_) runtime_->release_scene();
    return sent;
}

CoordinateRef SourceLife::processing_list_target(const std::string& scene, const std::string& role, json state) {
    const GatherContext begun = current_context();
    if (list_position_ && list_position_->scene == scene && list_position_->role == role && list_position_->context == begun) {
        return publish(scene, role, *list_position_->state);
    }
    state["focus_id"] = last_part(role);
    state["scroll_phase"] = "reset";
    service().status(MSG_LIST_RESET);
    const auto current = [&] { return !service().stop_token().stop_requested() && current_context() == begun; };
    const std::string scroll_role = scene + ".scroll";
    for (int step = 0; step < LIST_STEP_LIMIT; ++step) {
        if (!current()) throw ProcessingViewUncertain(MSG_LIST_CHANGED);
        const CoordinateRef scroll = publish(scene, scroll_role, state);
        const json plan = runtime_->resolve_input(scroll, *service().game_window())->metadata();
        json next = state;
        double delta = 0;
        if (list_step(plan, next, delta)) {
            list_position_ = ListPosition{scene, role, begun, std::make_shared<const json>(state)};
            return publish(scene, role, state);
        }
        if (delta != 0 && (!wheel(scroll, delta, true) || !current())) throw ProcessingViewUncertain(MSG_LIST_SCROLL_UNSURE);
        state = std::move(next);
    }
    throw ProcessingViewUncertain(MSG_LIST_RANGE);
}

bool list_step(const json& plan, json& state, double& wheel) {
    wheel = plan.value("next_wheel_delta", 0.0);
    if (wheel == 0) {
        if (state.value("scroll_phase", "") != "reset") return true;
        // At the top: the seek starts from offset 0 with no reset left.
        state["scroll_phase"] = "seek";
        state["scroll_y"] = 0;
        state["reset_remaining_notches"] = 0;
        return false;
    }
    state["scroll_y"] = plan.at("next_scroll_y");
    state["scroll_phase"] = plan.at("next_scroll_phase");
    state["reset_remaining_notches"] = plan.at("reset_remaining_notches");
    return false;
}

std::optional<double> gather_scroll_step(const json& plan, double scroll_y) {
    const json* delta = plan.is_object() ? base::find_member(plan, "next_wheel_delta") : nullptr;
    if (!delta || !delta->is_number() || delta->get<double>() == 0) return std::nullopt;
    const json* next = base::find_member(plan, "next_scroll_y");
    const json* maximum = base::find_member(plan, "max_scroll_y");
    if (!next || !maximum || !next->is_number() || !maximum->is_number() || !(next->get<double>() > scroll_y) ||
        next->get<double>() > maximum->get<double>()) {
        throw ProcessingViewUncertain(MSG_GATHER_SCROLL_RANGE);
    }
    return next->get<double>();
}

const json& SourceLife::own_gather_item(const GatherNode& node) {
    gather_item_ = std::make_shared<const json>(gather_entry(screen_.catalog(), node).row);
    return *gather_item_;
}

CoordinateRef SourceLife::gather_tape(const GatherNode& node) {
    const GatherEntry entry = gather_entry(screen_.catalog(), node);
    AutomationService& s = service();
    s.check();
    wait_route_input_idle(s);
    if (GameWindow* window = s.game_window()) window->ensure_foreground(true);
    if (!(field_owner_ && field_owner_()) && !field_ready(image())) throw ProcessingViewUncertain(MSG_GATHER_FIELD_UNSEEN);

    gather_item_ = std::make_shared<const json>(entry.row);
    gather_targets_.clear();
    gather_stage_ = GatherStage::profile;
    gather_context_ = current_context();
    const std::string item = entry.row.value("id", "");
    const std::string category = entry.group.value("id", "");

    for (const std::string& step : gather_open_steps(rules())) {
        if (step == "profile") {
            InputOptions options;
            const GatherContext context = gather_context_;
            options.guard = [this, context] { return current_context() == context; };
            if (!s.input("key", std::string("C"), options)) throw ProcessingViewUncertain(MSG_PROFILE_DEFERRED);
        } else if (step == "tab") {
            const json state{{"ordered_ids", GATHER_TAB_IDS},
                             {"order_basis", "source1354-branch-order-with-rune-tab-initial-candidate-not-live-buttons"}};
            click(publish("gather.tabs", "gather.tab.LivingSkill", state), false);
            gather_stage_ = GatherStage::categories;
        } else {
            json categories = json::array();
            for (const auto& group : screen_.catalog().gather_catalog().at("groups")) categories.push_back(group.value("id", ""));
            const json state{{"ordered_ids", categories},
                             {"scroll_x", 0},
                             {"scroll_y", 0},
                             {"order_basis", "catalog-order-and-initial-scroll-candidate-not-live-LivingSkills"}};
            click(publish("gather.categories", "gather.category." + category, state), false);
        }
    }

    gather_stage_ = GatherStage::list;
    json nodes = json::array();
    for (const auto& row : entry.group.value("nodes", json::array())) nodes.push_back(row.value("id", ""));
    json state{{"ordered_ids", nodes},
               {"category_id", category},
               {"scroll_x", 0},
               {"scroll_y", 0},
               {"focus_id", item},
               {"order_basis", "catalog-node-order-and-initial-scroll0-candidate-not-live-elements"}};
    while (true) {
        const CoordinateRef scroll = publish("gather.items", "gather.list.scroll", state);
        const json plan = runtime_->resolve_input(scroll, *s.game_window())->metadata();
        // A plan that does not advance within its range is refused before its wheel goes out.
        const std::optional<double> next = gather_scroll_step(plan, state.at("scroll_y").get<double>());
        if (!next) break;
        if (!wheel(scroll, plan.at("next_wheel_delta").get<double>(), false)) {
            throw ProcessingViewUncertain(MSG_GATHER_SCROLL_DEFERRED);
        }
        state["scroll_y"] = *next;
    }
    click(publish("gather.items", "gather.item." + item, state), false);
    gather_stage_ = GatherStage::detail;
    runtime_->release_scene();
    return gather_link(node);
}

bool SourceLife::gather_owned(const GatherNode& node) {
    return !service().stop_token().stop_requested() && gather_item_ && gather_item_->value("id", "") == node.id &&
           gather_stage_ == GatherStage::detail && gather_context_ == current_context();
}

CoordinateRef SourceLife::gather_link(const GatherNode& node) {
    const std::string& id = node.id;
    if (!gather_item_ || gather_item_->value("id", "") != id || gather_stage_ != GatherStage::detail) {
        throw ProcessingViewUncertain(MSG_GATHER_ITEM_OWNERSHIP);
    }
    if (!gather_owned(node)) throw ProcessingViewUncertain(MSG_GATHER_SELECTION_CHANGED);
    service().coordinate_step();
    const GameFrame frame = image();
    const json state = gather_travel_state(id);
    const PreparedRecord* band =
        find_prepared_role(route_runtime().prepared_bundle("gather.travel", state), "gather.detail.requirements");
    if (!band) throw CoordinatePreparationRequired("준비된 좌표에 해당 경로가 없습니다: gather.travel/gather.detail.requirements");
    const json& metadata = band->metadata();
    std::vector<std::array<double, 4>> exclusions;
    for (const auto& e : metadata.value("normalized_exclusions", json::array())) exclusions.push_back(e.get<std::array<double, 4>>());
    const RuleSnapshot& r = rules();
    const RuleDocuments documents(resource_dir(), std::make_shared<const json>(r.values()));
    const double fraction = execution_rules::number(r, "life.requirement.red_fraction", DEFAULT_RED_FRACTION);
    if (prepared_requirement_locked(frame.image(), documents, metadata.at("normalized_roi").get<std::array<double, 4>>(),
                                    fraction, exclusions)) {
        throw MiniError(MSG_GATHER_REQUIREMENT);
    }
    return publish("gather.travel", "gather.travel", state);
}

std::optional<CoordinateRef> SourceLife::recover_gather_selection(const GatherNode& node) {
    const json item = own_gather_item(node);
    const std::string id = item.value("id", "");
    const std::string link = is_fishing(id) ? "낚시터로 이동" : "가까운 위치 찾기";
    AutomationService& s = service();
    while (true) {
        try {
            s.check();
            wait_route_input_idle(s);
            if (drain_fullscreen_popups(s)) continue;
            const GameFrame frame = image();
            if (field_ready(frame)) {
                gather_stage_ = GatherStage::field;
                return std::nullopt;
            }
            const PreparedBundle& detail = route_runtime().prepared_bundle("gather.travel", gather_travel_state(id));
            const auto band = [&](const char* role) -> std::vector<NormalizedRegion> {
                const PreparedRecord* record = find_prepared_role(detail, role);
                if (!record) return {};
                return {region_of(record->metadata().at("normalized_roi"))};
            };
            const std::vector<NormalizedRegion> title = band("gather.detail.title"), link_band = band("gather.detail.link");
            if (!title.empty() && !link_band.empty() &&
                find(frame, {item.value("name", "")}, title, "gather.detail.title") &&
                find(frame, {link, link + " ?"}, link_band, "gather.detail.link")) {
                gather_stage_ = GatherStage::detail;
                gather_context_ = current_context();
                return gather_link(node);
            }
            const RuleValue legacy = execution_rules::geometry(rules(), "life.observation.legacy");
            bool life_menu = false;
            if (legacy && legacy->is_object()) {
                if (const json* category = base::find_member(*legacy, "category")) {
                    life_menu = find(frame, {"생활 스킬", item.value("skill", "")}, {region_of(*category)}, "life.legacy.category")
                                    .has_value();
                }
                if (const json* nav = base::find_member(*legacy, "nav"); !life_menu && nav && nav->is_array()) {
                    for (const auto& region : *nav) {
                        if (find(frame, {"생활", "생활 스킬"}, {region_of(region)}, "life.legacy.nav")) {
                            life_menu = true;
                            break;
                        }
                    }
                }
            }
            if (life_menu) s.input("key", std::string("ESC"));
        } catch (const ProcessingViewUncertain&) {
        } catch (const InputInterrupted&) {
        } catch (const ObservationUnavailable&) {
        }
        s.sleep(RECOVERY_PAUSE);
    }
}

// ---- processing side ----

ProcessingView SourceLife::current_state(const std::string& group) {
    ProcessingPort& port = *processing_port_;
    if (std::optional<ProcessingView> owned = port.owned_surface(group)) return *owned;
    const GameFrame frame = image();
    ProcessingView observed = state(group, frame);
    if (observed == ProcessingView::unknown && port.leave_other_observed_facility(group, frame))
        observed = ProcessingView::field;
    port.remember_surface(group, observed);
    return observed;
}

bool SourceLife::select_processing_tab(const std::function<bool()>& guard, const std::function<void()>& before_send) {
    const CoordinateRef tab = publish("processing.tabs", "processing.tab.Altering",
                                      {{"ordered_ids", CRAFTING_TAB_IDS}, {"order_basis", "source905-initial-button-order"}});
    InputOptions options;
    options.guard = [this, &tab, &guard] { return (!guard || guard()) && guard_target(tab); };
    options.before_send = before_send;
    return service().processing_input("click", tab, options);
}

void SourceLife::select_facility(const std::string& group, const std::function<bool()>& guard) {
    json facilities = json::array();
    for (const auto& row : screen_.catalog().processing_catalog().at("groups")) facilities.push_back(row.value("id", ""));
    const CoordinateRef card = processing_list_target(
        "processing.facilities", "processing.facility." + group,
        {{"ordered_ids", facilities},
         {"scroll_x", 0},
         {"scroll_y", 0},
         {"order_basis", "authored-catalog-order-not-live-uiData; explicit-top-reset"}});
    click(card, true, guard);
}

json SourceLife::visit(const ProcessingRecipe& recipe) {
    if (!processing_port_) throw MiniError(MSG_NO_FACILITY_OWNERSHIP);
    ProcessingPort& port = *processing_port_;
    const std::string group = recipe.group_text();
    port.focus_for_visit(group);
    if (group_ && *group_ != group) leave();
    ProcessingView now = current_state(group);
    if (one_of(now, OWNED_VIEW_STATES)) port.set_owned_view(true);
    if (detail_view(now)) {
        close_detail(group);
        now = current_state(group);
    }
    if (!one_of(now, VISIT_START_STATES)) throw ProcessingViewUncertain(MSG_VISIT_START_UNSEEN);
    group_ = group;
    recipe_.reset();
    const std::function<bool()> guard = port.surface_guard();
    bool selected = false;
    {
        const AutomationService::CoordinateSequence sequence = service().coordinate_sequence();
        if (now == ProcessingView::other_tab) {
            if (!select_processing_tab(guard)) throw ProcessingViewUncertain(MSG_TAB_SWITCH_DEFERRED);
            now = ProcessingView::facilities;
        } else if (now == ProcessingView::field) {
            for (const std::string& step : visit_steps(rules())) {
                if (step == "menu") {
                    InputOptions options;
                    options.guard = guard;
                    if (!service().processing_input("key", std::string("K"), options)) {
                        throw ProcessingViewUncertain(MSG_MENU_DEFERRED);
                    }
                } else if (!select_processing_tab(guard)) {
                    throw ProcessingViewUncertain(MSG_TAB_DEFERRED);
                }
            }
            now = ProcessingView::facilities;
        }
        if (now == ProcessingView::facilities) {
            select_facility(group, guard);
            service().coordinate_step();
            selected = true;
        }
    }
    if (selected) now = port.wait(group, {ProcessingView::remote, ProcessingView::local}, FACILITY_WAIT);
    if (now == ProcessingView::remote) {
        const CoordinateRef move = publish("processing.facility.travel", "processing.facility.travel",
                                           {{"facility_id", group},
                                            {"remote", true},
                                            {"move_visible", true},
                                            {"upgrade_visible", port.move_upgrade_visible()},
                                            {"branch_basis", "owned-remote-upgrade-hidden-initial-candidate"}});
        port.travel(group, move);
        now = current_state(group);
    }
    if (now != ProcessingView::local) throw ProcessingViewUncertain(MSG_NOT_LOCAL);
    group_ = group;
    recipe_.reset();
    port.recovery_opened(group, ProcessingView::local);
    return {{"group", group}, {"state", view_text(ProcessingView::local)}};
}

CoordinateRef SourceLife::select(const ProcessingRecipe& recipe) {
    const std::string group = recipe.group_text();
    if (!processing_port_ || !group_ || *group_ != group) throw ProcessingViewUncertain(MSG_FACILITY_OWNERSHIP);
    ProcessingPort& port = *processing_port_;
    const std::string id = recipe.id_text();
    json ordered = json::array();
    for (const auto& r : screen_.catalog().processing_catalog().at("recipes")) {
        if (r.value("group", "") == group) ordered.push_back(r.value("id", ""));
    }
    // The last row of the id, as the catalog's list gives it.
    const std::vector<ProcessingRecipe> rows = screen_.catalog().processing_recipe_rows(id);
    if (rows.empty() || !rows.back().same_entry(recipe)) throw MiniError(MSG_RECIPE_CATALOG);
    json state{{"ordered_ids", ordered},
               {"facility_id", group},
               {"scroll_x", 0},
               {"scroll_y", 0},
               {"subtract_padding", true},
               {"upgrade_visible", port.queue_upgrade_visible()},
               {"order_basis", "authored-catalog-order-not-live-itemRecipeList; explicit-top-reset"}};
    if (snapshot_ && snapshot_->orientation == "portrait") {
        state["queue_count"] = port.facility_capacity(group);
        state["move_visible"] = false;
        state["branch_basis"] = "owned-local-upgrade-hidden-initial-candidate";
    }
    const std::function<bool()> guard = port.list_tape_guard(group);
    click(processing_list_target("processing.recipes", "processing.recipe." + id, state), true, guard);
    port.remember_selection(recipe);
    if (port.local_owned(group)) {
        recipe_ = std::make_shared<const ProcessingRecipe>(recipe);
        return tape_target("register");
    }
    port.wait(group, {ProcessingView::local_detail}, FACILITY_WAIT);
    const GameFrame frame = image();
    port.recovery_opened(group, ProcessingView::local_detail);
    if (!recipe_ready(recipe, frame)) throw ProcessingViewUncertain(MSG_OPENED_DETAIL_DIFFERS);
    recipe_ = std::make_shared<const ProcessingRecipe>(recipe);
    return register_target(frame);
}

CoordinateRef SourceLife::register_target(const GameFrame& image) {
    if (!recipe_ || !recipe_ready(*recipe_, image)) throw ProcessingViewUncertain(MSG_REGISTER_UNPROVEN);
    return publish("processing.register", "processing.register",
                   {{"facility_id", recipe_->group_text()},
                    {"recipe_id", recipe_->id_text()},
                    {"local_detail", true},
                    {"register_enabled", true},
                    {"settled", true},
                    {"scroll_y", 0}});
}

CoordinateRef SourceLife::tape_target(std::string_view action, const ProcessingRecipe* recipe) {
    route_runtime();
    if (!processing_port_ || !group_ || !processing_port_->local_owned(*group_)) {
        throw ProcessingViewUncertain(MSG_NO_TAPE_OWNERSHIP);
    }
    const std::string& group = *group_;
    if (action == "register" || action == "storage_confirm") {
        const ProcessingRecipe* chosen = recipe ? recipe : recipe_.get();
        if (!chosen || chosen->group_text() != group) throw ProcessingViewUncertain(MSG_RECIPE_OWNERSHIP);
        const std::string id = chosen->id_text();
        if (action == "register") {
            return publish("processing.register", "processing.register",
                           {{"facility_id", group},
                            {"recipe_id", id},
                            {"local_detail", true},
                            {"register_enabled", true},
                            {"settled", true},
                            {"scroll_y", 0}});
        }
        return publish("processing.storage_confirm", "processing.storage_confirm",
                       {{"facility_id", group},
                        {"recipe_id", id},
                        {"owned_registration", true},
                        {"storage_required", true},
                        {"popup_visible", true},
                        {"settled", true}});
    }
    if (action == "collect") {
        return publish("processing.collect", "processing.collect_all",
                       {{"queue_count", processing_port_->facility_capacity(group)},
                        {"facility_ready", true},
                        {"full_safe_area", true},
                        {"collect_enabled", true},
                        {"move_visible", false},
                        {"upgrade_visible", processing_port_->queue_upgrade_visible()},
                        {"branch_basis", "owned-local-upgrade-hidden-initial-candidate"}});
    }
    if (action == "result_confirm") return publish("processing.result", "processing.result.confirm", {{"settled", true}});
    throw ProcessingViewUncertain(MSG_UNKNOWN_TAPE_ACTION);
}

}  // namespace mini_torvek::life
