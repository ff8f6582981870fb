#include "torvek2/core/arbeit_runtime.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/product.hpp"
#include "torvek2/core/arbeit_graph.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/liveio/cli_readonly.hpp"

namespace torvek2 {

using json = nlohmann::json;

namespace arbeit_runtime_detail {

[[noreturn]] void refuse(const std::string& reason) { throw std::invalid_argument(reason); }

const char* const RESOURCE_FILES[] = {"arbeit-catalog.json", "arbeit-ui-map.json", "arbeit-movement-map.json"};

const char* const SUPPORTED[] = {"official read-only CLI adapter", "Win32 guarded input port (not exercised on game)",
                                 "durable phase/effect executor", "pure source-bound UI/map planners",
                                 "offline contract verification"};

// Two process start texts name one occurrence when they denote one instant.
bool same_start(const json& a, const json& b) {
    if (!a.is_string() || !b.is_string()) return false;
    const auto x = parse_zoned_time(a.get<std::string>());
    const auto y = parse_zoned_time(b.get<std::string>());
    return x && y && *x == *y;
}

}  // namespace arbeit_runtime_detail

namespace ar = arbeit_runtime_detail;

const json& phase_bindings() {
    static const json table = json::array({
        {{"phase", "identify"}, {"observation", "current character + session + field HUD"}, {"action", nullptr}},
        {{"phase", "travel_to_npc"}, {"observation", "current map pose/marker/panel + NPC arrival"}, {"action", "map planner"}},
        {{"phase", "accept"}, {"observation", "same NPC + exact current job/conditions + owned acceptance UI"}, {"action", "dialogue.accept"}},
        {{"phase", "objective"},
         {"observation", "current typed objective program + inventory + owned action state"},
         {"action", "source-bound objective planner and material child graph"}},
        {{"phase", "return_to_npc"}, {"observation", "same quest/NPC + current map/tracker + arrival"}, {"action", "map planner"}},
        {{"phase", "report"}, {"observation", "same NPC + exact active job + report choice"}, {"action", "dialogue.report"}},
        {{"phase", "deliver"}, {"observation", "current item/required/selected quantities + delivery form"}, {"action", "delivery.submit"}},
        {{"phase", "reward"}, {"observation", "exact quest clear/reward panel"}, {"action", "reward.confirm"}},
        {{"phase", "completion"}, {"observation", "owned exact quest completion proof + confirmed reward dismissal"}, {"action", nullptr}},
    });
    return table;
}

const json& provider_gaps() {
    static const json table = json::array({
        {{"id", "current_character"},
         {"phases", {"identify"}},
         {"detail", "The current character and session could not be read while the command-line tool was disconnected."}},
        {{"id", "semantic_screen_provider"},
         {"phases", {"identify", "accept", "report", "deliver", "reward", "completion"}},
         {"detail", "Dialogue, delivery and reward suppliers are connected. The current branch, the enabled target and scoped effects must still be observed."}},
        {{"id", "dynamic_ui_provider"},
         {"phases", {"accept", "report", "deliver", "reward"}},
         {"detail", "Live layout bindings are read. Modal and raycast occlusion and unsupported form families remain gaps."}},
        {{"id", "map_frame_provider"},
         {"phases", {"travel_to_npc", "return_to_npc"}},
         {"detail", "The pinned map reader exists, but the live map state is unobserved."}},
        {{"id", "gather_lifecycle"},
         {"phases", {"objective"}},
         {"detail", "Gather tapes and reconciliation are connected. Eligibility, activity and route ownership remain required."}},
        {{"id", "bag_recovery"},
         {"phases", {"objective"}},
         {"detail", "Bag recovery needs an explicit policy, an input interval and current obstruction evidence. The ring test supports only the 16:9 layout at 70 % UI scale."}},
        {{"id", "runtime_objective_program"},
         {"phases", {"all_objectives"}},
         {"detail", "Typed predicates and autoplay requests are connected; missing descriptors and server eligibility remain unknown. Display text never selects an action."}},
        {{"id", "current_offer_giver"},
         {"phases", {"accept"}},
         {"detail", "Current offers supply their giver. A current acceptance branch and its observed effect are still required."}},
        {{"id", "material_and_crafting_boundary"},
         {"phases", {"objective"}},
         {"detail", "Recipe material subgraphs protect requirements. Menu close, result acknowledgement, constrained equipment output and non-consumable supply remain tracked boundaries."}},
    });
    return table;
}

json readiness(const std::filesystem::path& base, const json& implementation_groups) {
    const json bundle = compile_all(load_catalog(base));
    std::int64_t nodes = 0;
    json per_operation = json::object();
    for (const json& graph : bundle.at("graphs")) {
        for (const json& node : graph.at("nodes")) {
            ++nodes;
            const std::string op = value_text(value_of(node, "op"));
            per_operation[op] = per_operation.value(op, 0) + 1;
        }
    }
    json resources = json::object();
    for (const char* name : ar::RESOURCE_FILES) {
        std::error_code ec;
        resources[name] = std::filesystem::is_regular_file(base / "data" / name, ec);
    }
    return {{"version", READINESS_VERSION},
            {"revision", mini_torvek::PACKAGE_REVISION},
            {"scope", "all_observed_arbeit_definitions"},
            {"denominator", value_of(bundle, "denominator")},
            {"compiled_graphs", bundle.at("graphs").size()},
            {"compiled_nodes", nodes},
            {"operator_nodes", per_operation},
            {"live_test_ready", false},
            {"implementation_groups", implementation_groups},
            {"whole_live_routes_ready", 0},
            {"implementation_inventory", IMPLEMENTATION_INVENTORY},
            {"game_execution_performed", false},
            {"input_default", "dry_run"},
            {"resources", resources},
            {"user_test_start_available", true},
            {"user_test_start_requires_current_evidence", true},
            {"phase_bindings", phase_bindings()},
            {"blockers", provider_gaps()},
            {"supported", ar::SUPPORTED},
            {"completion_policy", COMPLETION_POLICY}};
}

std::string_view pointer_guard_family(const json& binding) {
    const std::string kind = text_field(binding, "source_guard_kind").value_or("");
    if (kind == "map_quest_card") return FAMILY_MAP_QUEST_CARD;
    if (kind == "story-ui") return FAMILY_STORY;
    if (kind == "direct-dialogue-entry") return FAMILY_DIRECT_DIALOGUE_ENTRY;
    if (kind == "direct-dialogue-request") return FAMILY_DIRECT_DIALOGUE_REQUEST;
    if (kind == "world-object-interaction") return FAMILY_WORLD_OBJECT;
    if (kind == "recipe-scroll") {
        if (is_set(binding, "processing_request")) return FAMILY_PROCESSING_SCROLL;
        if (is_set(binding, "craft_scroll_request")) return FAMILY_CRAFT_SCROLL;
        return FAMILY_NONE;
    }
    if (kind == "processing-input") return FAMILY_PROCESSING;
    const std::string target = text_field(binding, "target_id").value_or("");
    if (target.starts_with("material_return.close.")) return FAMILY_MATERIAL_CLOSE;
    if (target == "craft.result.confirm" && text_is(binding, "ui_type", "CraftResultUIInstance")) return FAMILY_CRAFT_RESULT;
    return FAMILY_QUEST;
}

PointerSceneGuard make_runtime_pointer_guard(quest_ui_actions::PointerFrameProvider frame_provider, PointerGuardFamilies families,
                                             quest_ui_actions::PointerSessionFactory quest_sessions) {
    if (!frame_provider) throw std::invalid_argument("pointer guard sources required");
    // The quest family is always the typed quest session's own guard.
    families[std::string(FAMILY_QUEST)] = quest_ui_actions::make_pointer_guard(std::move(frame_provider), std::move(quest_sessions));
    return [families = std::move(families)](const json& binding, const json& context, const std::string& kind) -> json {
        const std::string_view family = pointer_guard_family(binding);
        if (family == FAMILY_NONE) return {{"ok", false}, {"reason", "current_recipe_scroll_family_required"}};
        const auto found = families.find(family);
        if (found == families.end() || !found->second) {
            ar::refuse("pointer_scene_family_unregistered:" + std::string(family));
        }
        return found->second(binding, context, kind);
    };
}

EscapeSceneGuard make_runtime_escape_guard(quest_ui_actions::PointerFrameProvider frame_provider, EscapeReceiverRead receiver_read,
                                           quest_ui_actions::PointerSessionFactory sessions) {
    if (!frame_provider || !receiver_read) throw std::invalid_argument("escape guard sources required");
    if (!sessions) sessions = quest_ui_actions::quest_ui_session_factory();
    return [frame_provider = std::move(frame_provider), receiver_read = std::move(receiver_read),
            sessions = std::move(sessions)](const json& binding, const json& context) -> json {
        const json frame = frame_provider();  // a private copy
        const json& pid = value_of(value_of(context, "window"), "pid");
        if (!frame.is_object() || !pid.is_number_unsigned() || value_of(frame, "pid") != pid ||
            !ar::same_start(value_of(frame, "process_started_at"), value_of(context, "observed_process_started_at")) ||
            !is_present(frame, "window_signature") || frame["window_signature"] != value_of(binding, "window_signature") ||
            !is_present(frame, "frame_id") || frame["frame_id"] != value_of(binding, "frame_id") ||
            !is_present(binding, "input_epoch") || value_of(value_of(frame, "input_owner"), "epoch") != binding["input_epoch"]) {
            ar::refuse("current_escape_observer_owner_or_frame_changed");
        }
        const std::unique_ptr<quest_ui_actions::PointerSceneSession> session = sessions(pid.get<std::uint32_t>());
        if (!session || session->process_id() != pid.get<std::uint32_t>() ||
            !ar::same_start(json(session->process_started_at()), frame["process_started_at"])) {
            ar::refuse("current_escape_process_occurrence_changed");
        }
        return receiver_read(*session, binding, frame);
    };
}

json probe(const std::filesystem::path& cli_path, const std::filesystem::path& evidence_dir, const json& readiness_report) {
    CliReadOnlyClient client(cli_path, evidence_dir);
    json record = {{"connection", client.connect()}};
    bool quests_read = false;
    for (const std::string_view method : PROBE_METHODS) {
        const json envelope = client.query(std::string(method));
        record[std::string(method)] = envelope;
        quests_read = quests_read || method == "get_quests";
        if (!flag_is_true(envelope, "ok")) {
            record["stopped_reading_after"] = method;
            break;
        }
    }
    if (quests_read) record["normalized_quests"] = normalize_quest_read(record["get_quests"]);
    record["readiness"] = readiness_report;
    return record;
}

json plan_phase(const PhasePlanners& planners, std::string_view phase, const json& goal, const json& map_snapshot,
                const json& viewport, const json& current_ui, const json& receipt) {
    if (phase == "travel_to_npc" || phase == "return_to_npc") {
        if (goal.is_null()) return {{"status", "waiting"}, {"reason", "exact_current_movement_goal_required"}};
        if (!planners.movement) ar::refuse("movement_planner_required");
        return planners.movement(map_snapshot.is_null() ? json::object() : map_snapshot, goal, receipt);
    }
    for (const json& row : phase_bindings()) {
        if (row["phase"] != phase) continue;
        const json& action = row["action"];
        if (action == "dialogue.accept" || action == "dialogue.report" || action == "delivery.submit" || action == "reward.confirm") {
            if (!planners.ui_target) ar::refuse("ui_target_builder_required");
            const json view = viewport.is_null() ? json{{"width", 1920}, {"height", 1080}, {"origin", {0, 0}}} : viewport;
            return planners.ui_target(action.get<std::string>(), view, current_ui.is_null() ? json::object() : current_ui);
        }
    }
    return {{"status", "waiting"}, {"reason", "observation_or_objective_provider_unbound"}, {"phase", phase}};
}

}  // namespace torvek2
