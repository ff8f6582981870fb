#include "torvek2/dev/arbeit_coverage.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using nlohmann::json;

// clang-format off
const std::vector<Capability> CAPABILITIES = {
    {"objective-gap-matrix", {"arbeit_gap_matrix"}, {}, {"data/arbeit-gap-matrix.json", "data/r7-dialogue-gaps.json"}, {}, true, {"AR-01", "AR-08", "AR-11", "AR-12"}},
    {"collection-scroll-axis", {"collection_scroll_axis"}, {}, {"data/r7-scroll-source/"}, {"move.target", "dialogue.accept", "objective.use_quest_item"}, false, {"AR-03", "AR-04", "AR-06", "AR-08", "AR-11"}},
    {"map-quest-card", {"acceptance_movement"}, {"map_quest_accept"}, {"data/r4-map-accept/", "data/r5-map-card/", "data/r6-map-card/"}, {"move.target", "dialogue.accept"}, false, {"AR-03", "AR-04", "AR-11"}},
    {"group-npc", {}, {"group_npc_"}, {"data/arbeit-group-npc/"}, {"move.target", "dialogue.talk", "objective.deliver"}, false, {"AR-04", "AR-05", "AR-10", "AR-11"}},
    {"quest-item-acquisition", {"quest_item_acquisition"}, {}, {}, {"inventory.hold", "objective.inspect", "life.craft"}, false, {"AR-06", "AR-07", "AR-09", "AR-11"}},
    {"quest-item-delivery", {}, {"quest_item_delivery"}, {"data/r4-item-delivery/"}, {"objective.deliver"}, false, {"AR-05", "AR-07", "AR-10", "AR-11"}},
    {"direct-dialogue-entry", {}, {"direct_dialogue_"}, {"data/direct-dialogue-source.json", "data/r6-direct-dialogue/", "data/r6-dialogue-operands/"}, {"dialogue.accept", "dialogue.report", "dialogue.talk", "objective.deliver"}, false, {"AR-03", "AR-05", "AR-10", "AR-11"}},
    {"story-ui", {"story_read_source", "story_native_handoff", "quest_item_card_open", "quest_item_inventory_navigation"}, {"story_ui_"}, {"data/arbeit-story-ui.json", "data/r6-story-read/", "data/r6-inventory-navigation/", "data/r7-inventory-navigation/"}, {"objective.read_story", "objective.use_quest_item"}, false, {"AR-05", "AR-08", "AR-11"}},
    {"test-diagnostics", {"support_bundle"}, {}, {}, {}, true, {"AR-11", "AR-12"}},
    {"typed-region", {"typed_region_movement"}, {}, {"data/arbeit-region-movement.json"}, {"objective.move", "objective.inspect", "objective.unresolved"}, false, {"AR-04", "AR-08", "AR-11"}},
    {"world-object", {"world_target_observer", "world_object_observer"}, {}, {"data/arbeit-world-targets/", "data/arbeit-world-object.json"}, {"objective.inspect", "objective.unresolved"}, false, {"AR-04", "AR-05", "AR-08", "AR-11"}},
    {"typed-routing", {"operation_binding", "typed_objective_operands"}, {}, {}, {}, true, {"AR-03", "AR-04", "AR-05", "AR-06", "AR-08", "AR-11"}},
    {"recipe-scroll", {"recipe_scroll", "recipe_scroll_native"}, {}, {"data/arbeit-recipe-scroll/"}, {"inventory.hold", "life.craft", "life.alter"}, false, {"AR-06", "AR-07"}},
    {"typed-inventory", {}, {"objective_inventory"}, {"data/objective-inventory/"}, {"inventory.hold", "life.craft", "objective.deliver"}, false, {"AR-06", "AR-07", "AR-09"}},
    {"current-dialogue-owner", {"dialogue_ownership"}, {}, {}, {"dialogue.accept", "dialogue.report", "dialogue.talk"}, false, {"AR-03", "AR-05", "AR-10"}},
    {"dynamic-map-objective", {}, {}, {"data/arbeit-dynamic-map-targets.json"}, {"objective.move", "objective.inspect", "objective.unresolved"}, false, {"AR-04", "AR-08"}},
    {"native-control-input", {"quest_ui_actions"}, {"material_escape"}, {"data/arbeit-quest-ui-r3/", "data/arbeit-material-escape"}, {"dialogue.accept", "dialogue.talk", "dialogue.report", "objective.deliver", "reward.claim", "inventory.hold", "life.craft", "life.alter"}, false, {"AR-03", "AR-05", "AR-06", "AR-07", "AR-09", "AR-10", "AR-11"}},
    {"objective-program", {"quest_program", "objective_binding", "quest_autoplay", "map_quest_actions"}, {}, {"data/arbeit-quest-program"}, {}, true, {"AR-03", "AR-04", "AR-05", "AR-08"}},
    {"dialogue-effects", {"dialogue_binding", "ui_effects", "quest_ui_actions"}, {}, {"data/arbeit-dialogue", "data/arbeit-quest-ui"}, {"dialogue.accept", "dialogue.talk", "dialogue.report", "objective.deliver", "reward.claim"}, false, {"AR-03", "AR-05", "AR-10"}},
    {"craft", {"craft_observer", "arbeit_crafting"}, {}, {"data/arbeit-craft/"}, {"life.craft", "inventory.hold"}, false, {"AR-06", "AR-07"}},
    {"material-supply", {"supply_selection"}, {"material_"}, {"data/arbeit-material-return/"}, {"life.craft", "life.alter", "inventory.hold", "life.gather"}, false, {"AR-06", "AR-07", "AR-09", "AR-11"}},
    {"continuous-runner", {"continuous_runner", "wait_contract", "official_stop", "ui", "cli"}, {}, {}, {}, true, {"AR-02", "AR-11", "AR-12"}},
    {"catalog", {"arbeit_graph"}, {}, {"data/arbeit-catalog", "data/arbeit-source/"}, {}, true, {"AR-01", "AR-08", "AR-12"}},
    {"context", {"current_context", "coordinate_geometry", "map_character_context", "map_character_identity"}, {}, {"data/arbeit-context/"}, {}, true, {"AR-02"}},
    {"map", {"map_observer", "arbeit_movement", "map_memory", "map_character_context", "map_character_identity", "map_current_layout", "map_dynamic_targets", "map_nullable", "map_quest_actions", "map_readonly_reader", "map_resources", "map_screen_padding"}, {}, {"data/arbeit-movement"}, {"move.target", "objective.move", "objective.dungeon_clear"}, false, {"AR-04"}},
    {"quest-state", {"quest_state_observer"}, {}, {"data/arbeit-quest-state/"}, {"quest.offer", "dialogue.accept", "quest.accepted", "quest.step_complete", "reward.claim", "quest.completed"}, false, {"AR-03", "AR-05", "AR-10"}},
    {"ui", {"quest_ui_actions", "arbeit_targets", "ui_observer", "ui_layout_observer"}, {}, {"data/arbeit-ui"}, {"dialogue.accept", "dialogue.talk", "dialogue.report", "objective.deliver", "reward.claim", "inventory.hold", "life.gather", "life.alter", "life.craft"}, false, {"AR-03", "AR-05", "AR-07", "AR-10"}},
    {"life", {"life_observer", "processing_observer", "processing_completion"}, {}, {"data/arbeit-life", "data/r3-life-selection/", "data/arbeit-processing-observer/"}, {"inventory.hold", "life.gather", "life.craft", "life.alter"}, false, {"AR-06", "AR-07"}},
    {"bag-recovery", {"bag_recovery", "goal_reservations"}, {}, {"data/arbeit-bag"}, {}, true, {"AR-09", "AR-11"}},
    {"executor-input", {"graph_executor", "arbeit_operations", "game_observer", "arbeit_runtime", "action_port", "live_io"}, {}, {}, {}, true, {"AR-02", "AR-11", "AR-12"}},
};
// clang-format on

namespace {

constexpr std::string_view READ_ONLY_INPUT = "read only";
constexpr std::array<std::string_view, 4> GROUP_KINDS = {"concrete_planner", "typed_state", "conditional_planner",
                                                        "proposal_bridge"};
// Where the engine's own source files live, as a changed path names them.
constexpr std::array<std::string_view, 2> PACKAGE_FOLDERS = {"src/torvek2/", "torvek2/"};

json profile_texts(const Profile& p, json row) {
    row["implementation_kind"] = p.implementation_kind;
    row["observation_supplier"] = p.observation_supplier;
    row["input_path"] = p.input_path;
    row["effect_rule"] = p.effect_rule;
    row["remaining"] = p.remaining;
    row["listed"] = true;
    row["live_effect_verified"] = false;
    row["live_recovery_verified"] = false;
    row["live_test_ready"] = false;
    return row;
}

std::map<std::string_view, std::int64_t> node_counts(const json& bundle) {
    std::map<std::string_view, std::int64_t> counts;  // views into the bundle
    for (const json& graph : bundle.at("graphs")) {
        for (const json& node : graph.at("nodes")) ++counts[node.at("op").get_ref<const std::string&>()];
    }
    return counts;
}

std::string normalise_path(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with("./")) path.erase(0, 2);
    return path;
}

// The module a changed path names: the file name without its extension of a
// source inside the engine's package folder; empty for any other path.
std::string_view module_of(std::string_view path) {
    const bool in_package = std::any_of(PACKAGE_FOLDERS.begin(), PACKAGE_FOLDERS.end(),
                                        [&](std::string_view folder) { return path.starts_with(folder); });
    if (!in_package) return {};
    std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool affects(const Capability& capability, std::string_view path) {
    if (path == capability.key) return true;
    const std::string_view module = module_of(path);
    if (!module.empty()) {
        for (std::string_view m : capability.modules) {
            if (module == m) return true;
        }
        for (std::string_view prefix : capability.module_prefixes) {
            if (module.starts_with(prefix)) return true;
        }
    }
    for (std::string_view prefix : capability.data_prefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

std::vector<std::string_view> capability_operators(const Capability& capability) {
    if (!capability.all_operators) return capability.operators;
    std::vector<std::string_view> all;
    for (const Profile& p : PROFILES) all.push_back(p.op);
    for (const Profile& p : RUNTIME_PROFILES) all.push_back(p.op);
    return all;
}

}  // namespace

CoverageReport coverage(const json& catalog) {
    json bundle = compile_all(catalog);
    const std::map<std::string_view, std::int64_t> counts = node_counts(bundle);
    const bool same_operators = counts.size() == PROFILES.size() &&
                                std::all_of(PROFILES.begin(), PROFILES.end(),
                                            [&](const Profile& p) { return counts.contains(p.op); });
    if (!same_operators) throw ValueRefusal(std::string(MSG_OPERATOR_COVERAGE));
    CoverageReport report;
    report.graphs = bundle.at("graphs").size();
    report.denominator = std::make_shared<const json>(std::move(bundle.at("denominator")));
    report.nodes.reserve(PROFILES.size());
    for (const Profile& p : PROFILES) report.nodes.push_back(counts.at(p.op));
    return report;
}

CoverageReport coverage() { return coverage(load_catalog(paths::root())); }

json CoverageReport::to_json() const {
    json rows = json::array();
    std::map<std::string_view, std::pair<std::int64_t, std::int64_t>> groups;
    std::int64_t total_nodes = 0;
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
        const Profile& p = PROFILES[i];
        const char* reach = p.input_path == READ_ONLY_INPUT ? "not_applicable" : "partial";
        json row = profile_texts(p, {{"op", p.op}, {"coordinates", reach}, {"input_connected", reach}});
        row["nodes"] = nodes.at(i);
        rows.push_back(std::move(row));
        auto& group = groups[p.implementation_kind];
        ++group.first;
        group.second += nodes.at(i);
        total_nodes += nodes.at(i);
    }
    json runtime_rows = json::array();
    for (const Profile& p : RUNTIME_PROFILES) {
        runtime_rows.push_back(profile_texts(p, {{"op", p.op},
                                                 {"nodes", 0},
                                                 {"definition_basis", "current_typed_program_only"},
                                                 {"coordinates", "partial"},
                                                 {"input_connected", "partial"}}));
    }
    json group_report = json::object();
    for (std::string_view kind : GROUP_KINDS) {
        const auto& group = groups[kind];
        group_report[std::string(kind)] = {{"operator_types", group.first}, {"nodes", group.second}};
    }
    const std::size_t runtime_count = runtime_rows.size();
    const std::size_t row_count = rows.size();
    return {{"schema", COVERAGE_SCHEMA},
            {"denominator", denominator ? *denominator : json()},
            {"runtime_rows", std::move(runtime_rows)},
            {"runtime_only_operator_types", runtime_count},
            {"graphs", graphs},
            {"nodes", total_nodes},
            {"operator_types", row_count},
            {"rows", std::move(rows)},
            {"groups", std::move(group_report)},
            {"whole_live_routes_ready", 0},
            {"live_verified_routes", 0},
            {"meaning", COVERAGE_MEANING}};
}

json update_impact(const std::vector<std::string>& changed_paths, const json& catalog) {
    json changed = json::array();
    json unclassified = json::array();
    std::set<std::string_view> capabilities;
    std::set<std::string_view> operations;
    std::set<std::string_view> requirements;
    for (const std::string& raw : changed_paths) {
        const std::string path = normalise_path(raw);
        changed.push_back(path);
        bool matched = false;
        for (const Capability& capability : CAPABILITIES) {
            if (!affects(capability, path)) continue;
            matched = true;
            capabilities.insert(capability.key);
            for (std::string_view op : capability_operators(capability)) operations.insert(op);
            requirements.insert(capability.requirements.begin(), capability.requirements.end());
        }
        if (!matched) unclassified.push_back(path);
    }
    json runtime_operations = json::array();
    for (const Profile& p : RUNTIME_PROFILES) {
        if (operations.contains(p.op)) runtime_operations.push_back(p.op);
    }
    const json bundle = compile_all(catalog);
    std::set<json> quest_ids;
    for (const json& graph : bundle.at("graphs")) {
        for (const json& node : graph.at("nodes")) {
            if (operations.contains(node.at("op").get_ref<const std::string&>())) {
                quest_ids.insert(graph.at("quest_id"));
                break;
            }
        }
    }
    return {{"changed", std::move(changed)},
            {"capabilities", capabilities},
            {"operations", operations},
            {"runtime_operations", std::move(runtime_operations)},
            {"runtime_quest_binding", RUNTIME_QUEST_BINDING},
            {"quest_ids", quest_ids},
            {"requirements", requirements},
            {"unclassified", std::move(unclassified)},
            {"required_action", IMPACT_REQUIRED_ACTION},
            {"modifies_files", false}};
}

json update_impact(const std::vector<std::string>& changed_paths) {
    return update_impact(changed_paths, load_catalog(paths::root()));
}

}  // namespace torvek2
