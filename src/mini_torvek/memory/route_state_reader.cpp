#include "mini_torvek/memory/route_state_reader.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::size_t ROUTE_MODEL_BOUND = 4096;

[[noreturn]] void route_refuse(const std::string& message) { throw MemoryValueError(message); }

std::vector<std::string> route_names(const json& rows) {
    std::vector<std::string> out;
    for (const json& n : rows) {
        if (n.is_string()) out.push_back(n.get<std::string>());
    }
    return out;
}

bool route_event(const json& values, const char* key) { return detail::event(values, key); }

bool exactly_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

const json& route_state_rules() {
    static std::once_flag once;
    static json rules;
    std::call_once(once, [] {
        try {
            rules = base::read_json_file_strict(resource_dir() / "ui-rules" / ROUTE_STATE_RULES_FILE);
        } catch (const std::exception& e) {
            throw MemoryValueError(std::string("route state rules unavailable: ") + e.what());
        }
    });
    return rules;
}

const std::vector<std::string> RouteStateSession::PANEL_NAMES = {"SideNavigationUIInstance", "DungeonEntryUIInstance",
                                                                 "CraftingFacilityPopupUIInstance"};

RouteStateSession::RouteStateSession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources, const json* source,
                                     const json* rules)
    : CurrentGoddessSession(pid, std::move(stop), std::move(factory), std::move(sources), source) {
    try {
        rules_ = rules != nullptr ? rules : &route_state_rules();
    } catch (...) {
        close();
        throw;
    }
}

RouteStateSession::~RouteStateSession() = default;

const json& RouteStateSession::declarations() const {
    if (!route_declarations_) {
        json merged = merge_declarations(CurrentGoddessSession::declarations(), ui_rows(ui_member(*source_, "menu_declarations"), "types"));
        merged = merge_declarations(merged, ui_rows(ui_member(ui_member(*source_, "craft"), "declarations"), "types"));
        merged = merge_declarations(merged, ui_rows(*rules_, "declarations"));
        route_declarations_ = std::make_unique<json>(std::move(merged));
    }
    return *route_declarations_;
}

json RouteStateSession::read_state(const std::string& scene) {
    std::string panel_name;
    if (scene == "main_menu") {
        panel_name = "SideNavigationUIInstance";
    } else if (scene == "goddess.entry") {
        panel_name = "DungeonEntryUIInstance";
    } else if (scene == "snack.list") {
        panel_name = "CraftingFacilityPopupUIInstance";
    } else {
        route_refuse("unknown route source state scene: " + scene);
    }
    clear_guards();
    // The last read's ranges in one batch first; every value taken from them
    // is watched with the bytes it came from, and the final check below
    // reads the process itself.
    Reader& r = reader();
    ReadAhead ahead;
    struct Stop {
        Reader& r;
        ~Stop() { r.set_read_ahead(nullptr); }
    } stop{r};
    if (plans_) {
        ahead.load(r, *plans_, r.started_at_text());
        r.set_read_ahead(&ahead);
    }
    const auto panels = active_crafting_panels();
    const auto panel = panels.find(panel_name);
    if (panel == panels.end()) throw MapReadPending("route source panel unavailable: " + panel_name);
    json out = scene == "main_menu" ? read_menu(panel->second) : scene == "goddess.entry" ? read_goddess(panel->second) : read_recipe(panel->second);
    if (plans_) {
        r.set_read_ahead(nullptr);
        plans_->keep(r.pid(), r.started_at_text(), ahead);
    }
    assert_stable();
    return out;
}

void RouteStateSession::verify_mmml() {
    const std::string expected = ui_text(ui_member(craft(), "ui-source"), "source_sha256");
    proof_ = std::make_unique<json>(verify_mmml_source(client_folder(), expected));
}

json RouteStateSession::model(std::uint64_t handle, const std::vector<std::string>& names) {
    const auto [forest, root] = view_model_root(handle, "route source model layout changed");
    if (forest == 0) throw MapReadPending("route source model unavailable");
    return walk_model(forest, root, {names, ROUTE_MODEL_BOUND, "route_source_model_bound_exceeded", "route source model crosses forests", true});
}

json RouteStateSession::read_menu(std::uint64_t panel) {
    verify_mmml();
    const std::uint64_t component = ref_of(panel, "SideNavigationUIInstance", "viewModelComponent");
    const std::uint64_t handle = ref_of(component, "SideNavigationUIViewModelComponent", "uiHandle");
    const json& menu = ui_member(*rules_, "menu");
    std::vector<std::string> names;
    for (const json& group : ui_rows(menu, "groups")) {
        for (const auto& n : route_names(group)) names.push_back(n);
    }
    for (const char* extra : {"banner", "enable", "uiData", "isEnabled", "isVisible", "menu_coupon", "menu_wecaAuction"}) names.push_back(extra);
    const auto declared = route_names(ui_rows(menu, "model_names"));
    for (const auto& n : names) {
        if (std::find(declared.begin(), declared.end(), n) == declared.end()) route_refuse("menu state field lacks current source declaration");
    }
    const json capture = model(handle, names);  // the view keeps pointers into it
    const Model m(capture);
    const std::int32_t data = m.data();
    json items = json::object();
    for (const json& group : ui_rows(menu, "groups")) {
        for (const auto& name : route_names(group)) {
            const auto element = m.ref(data, name);
            const json values = element ? m.values(*element) : json::object();
            const json& visible = ui_member(values, "isVisible");
            if (!visible.is_null() && !visible.is_boolean()) route_refuse("route menu visibility source type changed: " + name);
            items[name] = {{"visible", exactly_true(visible)}, {"enabled", exactly_true(ui_member(values, "enable"))}};
        }
    }
    const auto flag = [&](const char* name, const char* member) {
        const auto element = m.ref(data, name);
        return element.has_value() && exactly_true(ui_member(m.values(*element), member));
    };
    return {{"items", items}, {"banner", flag("banner", "isEnabled")}, {"weca", flag("menu_wecaAuction", "isVisible")},
            {"coupon", flag("menu_coupon", "isVisible")}};
}

json RouteStateSession::read_recipe(std::uint64_t panel) {
    verify_mmml();
    const std::uint64_t handle = ref_of(panel, "CraftingFacilityPopupUIInstance", "handle");
    const std::vector<std::string> names = {"items", "tables", "uiData", "onclick", "itemData", "displayName", "craftingGroups",
                                            "isUpgradeVisible", "isMoveToFacilityVisible"};
    const auto declared = route_names(ui_rows(ui_member(*rules_, "recipe"), "model_names"));
    for (const auto& n : names) {
        if (std::find(declared.begin(), declared.end(), n) == declared.end()) route_refuse("recipe state field lacks current source declaration");
    }
    const json capture = model(handle, names);  // the view keeps pointers into it
    const Model m(capture);
    const std::int32_t data = m.data();
    json tables = json::array();
    for (const std::int32_t table : m.list(data, "tables")) {
        json groups = json::array();
        for (const std::int32_t group : m.list(table, "craftingGroups")) {
            json entries = json::array();
            for (const std::int32_t item : m.list(group, "items")) {
                const json& values = m.values(item);
                const auto item_data = m.ref(item, "itemData");
                const json& name = item_data ? ui_member(m.values(*item_data), "displayName") : ui_member(json::object(), "");
                entries.push_back({{"display_name", name.is_string() ? name : json(nullptr)}, {"event_present", route_event(values, "onclick")}});
            }
            groups.push_back(entries);
        }
        const json& values = m.values(table);
        tables.push_back({{"groups", groups},
                          {"upgrade", exactly_true(ui_member(values, "isUpgradeVisible"))},
                          {"move", exactly_true(ui_member(values, "isMoveToFacilityVisible"))}});
    }
    if (tables.empty()) throw MapReadPending("route recipe source tables unavailable");
    return {{"tables", tables}};
}

json RouteStateSession::read_goddess(std::uint64_t panel) {
    const std::uint64_t ui = ref_of(panel, "DungeonEntryUIInstance", "ui");
    const std::uint64_t common = ref_of(ui, "GoddessDungeonEntryUI", "commonControl");
    const std::uint64_t list = ref_of(common, "GoddessEntryCommonControl", "missionListControl");
    const auto data = refs(ref_of(list, "GoddessEntryMissionListControl", "data"), "GoddessEntryMissionListItemData");
    json missions = json::array();
    for (const std::uint64_t pointer : data) {
        std::set<std::uint64_t> seen;
        missions.push_back(read_mission(pointer, seen));
    }
    if (missions.empty()) throw MapReadPending("route goddess source missions unavailable");
    const std::uint64_t rewards = ref_of(common, "GoddessEntryCommonControl", "rewardListControl");
    return {{"missions", missions}, {"rewards", scalar(rewards, "GoddessEntryRewardListControl", "<IsActive>k__BackingField") == true}};
}

json RouteStateSession::read_mission(std::uint64_t pointer, std::set<std::uint64_t>& seen) {
    if (!seen.insert(pointer).second) route_refuse("route mission model cycle");
    const std::string type = "GoddessEntryMissionListItemData";
    const GoddessMission m = mission_data(pointer);
    json goals = json::array();
    for (const std::uint64_t text : refs(ref_of(pointer, type, "Goals"), "String")) goals.push_back(reader_->string(text).value_or(""));
    json skills = skill_requirements(ref_of(pointer, type, "UnsatisfiedLivingSkillLevel"));
    const json description = scalar(pointer, type, "Description");
    json subs = json::array();
    for (const std::uint64_t sub : refs(ref_of(pointer, type, "SubMissions"), type)) subs.push_back(read_mission(sub, seen));
    return {{"mission_id", m.mission_id},
            {"dungeon_id", m.dungeon_id},
            {"hierarchy", m.hierarchy},
            {"play_type", m.play_type},
            {"state", m.state},
            {"locked", m.locked},
            {"name", m.name ? json(*m.name) : json(nullptr)},
            {"quest_type", value_id(pointer, type, "QuestType", "QuestType")},
            {"description", description.is_string() ? description : json("")},
            {"progress", scalar(pointer, type, "ShowProgressBar") == true},
            {"expanded", scalar(pointer, type, "needToShowSubMissions") == true},
            {"goals", goals},
            {"rewards", reward_present(ref_of(pointer, type, "Reward"))},
            {"skills", skills},
            {"subs", subs}};
}

bool RouteStateSession::reward_present(std::uint64_t pointer) {
    if (pointer == 0) return false;
    return !refs(ref_of(pointer, "GoddessEntryRewardListData", "RewardList"), "GoddessEntryRewardItemUIData").empty();
}

json RouteStateSession::skill_requirements(std::uint64_t pointer) {
    json out = json::array();
    if (pointer == 0) return out;
    const DictionaryDescriptor d = reader_->dictionary(pointer);
    watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    if (!d.manual_dense) route_refuse("source living skill requirements dictionary changed");
    if (d.keys.name != "LivingSkillSheetId[]" || d.keys.stride != 4u || d.values.name != "Int32[]" || d.values.stride != 4u) {
        route_refuse("source living skill requirement element type changed");
    }
    if (d.count <= 0) return out;
    const auto n = static_cast<std::size_t>(d.count);
    const std::string keys = watch(d.keys.pointer + 32, 4 * n);
    const std::string levels = watch(d.values.pointer + 32, 4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back({static_cast<std::uint32_t>(little_endian(keys, 4 * i, 4)),
                       static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(levels, 4 * i, 4)))});
    }
    return out;
}

namespace {

// The read plans of each screen, for the engine's life.
ReadPlans* route_read_plans(const std::string& scene) {
    static ReadPlans menu, goddess, recipe;
    if (scene == "main_menu") return &menu;
    if (scene == "goddess.entry") return &goddess;
    if (scene == "snack.list") return &recipe;
    return nullptr;
}

}  // namespace

json read_route_state(std::uint32_t pid, const std::string& scene, std::stop_token stop, const RouteSessionFactory& session_factory) {
    std::unique_ptr<RouteStateSession> session =
        session_factory ? session_factory(pid, std::move(stop)) : std::make_unique<RouteStateSession>(pid, std::move(stop));
    // A session of the caller's plans as it chooses.
    if (!session_factory) session->plan_reads(route_read_plans(scene));
    return session->read_state(scene);
}

json read_route_state_for_job(std::uint32_t pid, const std::string& scene, std::stop_token stop, const std::function<void()>& raise_stopped,
                              const RouteSessionFactory& session_factory) {
    return read_for_job(stop, raise_stopped, [&] { return read_route_state(pid, scene, stop, session_factory); });
}

}  // namespace mini_torvek
