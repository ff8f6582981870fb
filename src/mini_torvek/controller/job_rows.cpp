#include "mini_torvek/controller/job_rows.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/job_gates.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/map_actions.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/quest_routes.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/manual_fishing.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"
#include "mini_torvek/map/map_movement.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

using detail::keys_within;

bool detail::keys_within(const json& payload, std::initializer_list<std::string_view> allowed) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
    }
    return true;
}

namespace {

// The payload's keys are exactly these.
bool keys_exactly(const json& payload, std::initializer_list<std::string_view> keys) {
    if (payload.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!payload.contains(key)) return false;
    }
    return true;
}

json member_or(const json& payload, const char* key, json fallback) {
    return payload.contains(key) ? payload[key] : std::move(fallback);
}

bool boolean_member(const json& payload, const char* key, bool fallback, std::string_view message) {
    const json value = member_or(payload, key, fallback);
    if (!value.is_boolean()) refuse(message);
    return value.get<bool>();
}

bool in_list(const json& list, const json& value) {
    if (!list.is_array()) return false;
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The dungeon's destination completed from its catalog row.
json dungeon_destination(const json& rows, const json& chosen) {
    if (!chosen.is_object()) refuse(MSG_DUNGEON_DESTINATION);
    const json name = member_or(chosen, "name", json());
    const json* row = nullptr;
    int matches = 0;
    for (const json& candidate : rows) {
        if (candidate.is_object() && candidate.contains("name") && candidate["name"] == name) {
            row = &candidate;
            ++matches;
        }
    }
    if (matches != 1) refuse(MSG_DUNGEON_PICK);
    const json difficulties = member_or(*row, "difficulties", json::array());
    const json parties = member_or(*row, "party", json::array());
    const json sections = member_or(*row, "sections", json::array());
    json section_default = "해당 없음";
    if (row->contains("default_section") && !(*row)["default_section"].is_null()) {
        section_default = (*row)["default_section"];
    } else if (sections.is_array() && !sections.empty()) {
        section_default = sections.front();
    }
    json destination = {
        {"name", name},
        {"difficulty", member_or(chosen, "difficulty", difficulties.empty() ? json() : difficulties.back())},
        {"section", member_or(chosen, "section", section_default)},
        {"party", member_or(chosen, "party", parties.empty() ? json() : parties.front())},
    };
    if (!in_list(difficulties, destination["difficulty"]) || !in_list(parties, destination["party"])) {
        refuse(MSG_DUNGEON_DIFFICULTY_PARTY);
    }
    if (sections.is_array() && !sections.empty() && !in_list(sections, destination["section"])) {
        refuse(MSG_DUNGEON_SECTION);
    }
    return destination;
}

// A member of checked arguments; absent reads as null.
json value_or_null(const json& arguments, const char* key) { return arguments.contains(key) ? arguments[key] : json(); }

std::optional<std::int64_t> whole_number(const json& value) {
    return value.is_number_integer() ? std::optional<std::int64_t>(value.get<std::int64_t>()) : std::nullopt;
}

// The saved-queue view of a job's service, else the refusal.
LifeQueueService& life_queue_service(AutomationService& service) {
    if (auto* life = dynamic_cast<LifeService*>(&service)) return life->queue_view();
    if (auto* queue = dynamic_cast<LifeQueueService*>(&service)) return *queue;
    refuse(MSG_JOB_BODY_MISSING);
}

}  // namespace

// ---- shared validators ----

json checked_int(const json& value, std::string_view name, std::int64_t minimum, std::int64_t maximum) {
    const bool integer = value.is_number_integer() || value.is_number_unsigned();
    if (!integer) throw MiniError(std::string(name) + std::string(MSG_INT_RANGE));
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(maximum)) {
        throw MiniError(std::string(name) + std::string(MSG_INT_RANGE));
    }
    const std::int64_t number = value.get<std::int64_t>();
    if (number < minimum || number > maximum) throw MiniError(std::string(name) + std::string(MSG_INT_RANGE));
    return number;
}

json gather_node_of(const json& id) {
    json found;
    int matches = 0;
    for (const auto& group : shared_catalog().gather_groups()) {
        if (!group.contains("nodes")) continue;
        for (const auto& node : group["nodes"]) {
            if (node.contains("id") && json(node["id"]) == id) {
                found = json(node);
                found["skill"] = json(group["name"]);
                ++matches;
            }
        }
    }
    if (matches != 1) refuse(MSG_GATHER_NODE_PICK);
    return found;
}

json processing_recipe_of(const json& id) {
    json found;
    int matches = 0;
    const auto groups = shared_catalog().recipes_by_group();
    for (const auto& entry : groups) {
        if (!entry.contains("recipes")) continue;
        for (const auto& recipe : entry["recipes"]) {
            if (recipe.contains("id") && json(recipe["id"]) == id) {
                found = json(recipe);
                ++matches;
            }
        }
    }
    if (matches != 1) refuse(MSG_RECIPE_PICK);
    return found;
}

// ---- the kinds a start runs ----

void JobRows::register_rows(JobKinds& kinds) {
    using Parse = json (JobRows::*)(const json&);
    using Body = json (JobRows::*)(AutomationService&, const json&);
    const auto row = [this](Kind kind, const char* title, QueueRule queue, Parse parse, Body body,
                            bool checked_on_add = true) {
        return JobKind{std::string(kind_name(kind)), title, queue, [this, parse](const json& p) { return (this->*parse)(p); },
                       [this, body](AutomationService& service, const json& a) { return (this->*body)(service, a); },
                       checked_on_add};
    };
    // A queued map move is checked by the map module that runs it.
    kinds.add(row(Kind::map_move, "지도 이동", QueueRule::job, &JobRows::map_move_arguments, &JobRows::run_map_move, false));
    // The quest queue is added to the operating queue as its missions, one
    // quest item each, never by its own name.
    kinds.add(row(Kind::quest_queue, "", QueueRule::job, &JobRows::quest_queue_arguments, &JobRows::run_quest_queue));
    kinds.add(row(Kind::dungeon, "던전 반복", QueueRule::job, &JobRows::dungeon_arguments, &JobRows::run_dungeon));
    JobKind drill = row(Kind::nightmare_drill, "나이트메어 드릴", QueueRule::job, &JobRows::nightmare_drill_arguments,
                        &JobRows::run_nightmare_drill);
    // A drill tells where it ended (the floor it reached) as its reason.
    drill.result_tells_end = true;
    kinds.add(std::move(drill));
    kinds.add(row(Kind::fishing, "현장 수동낚시", QueueRule::job, &JobRows::fishing_arguments, &JobRows::run_fishing));
    kinds.add(row(Kind::gather, "채집", QueueRule::job, &JobRows::gather_arguments, &JobRows::run_gather));
    kinds.add(row(Kind::processing, "가공", QueueRule::job, &JobRows::processing_arguments, &JobRows::run_processing));
    JobKind life = row(Kind::life_queue, "채집/가공 큐", QueueRule::saved_queue, &JobRows::life_queue_arguments,
                       &JobRows::run_life_queue);
    // The first unfinished item resumes the open receipts, a sale's among them.
    life.pending_gate = [this](const json& state, const json&) {
        const json rows = links_.life_queue.unfinished();
        const json first = rows.empty() ? json() : rows.front();
        return pending_gate_refusal(state, Kind::life_queue, first, first);
    };
    kinds.add(std::move(life));
    JobKind cleanup = row(Kind::bag_cleanup, "가방정리", QueueRule::saved_queue, &JobRows::bag_cleanup_arguments,
                          &JobRows::run_bag_cleanup);
    // The first selected item resumes an open sale.
    cleanup.pending_gate = [this](const json& state, const json& payload) {
        const json rows =
            links_.bag_cleanup.selected(payload.is_object() && payload.contains("ids") ? payload["ids"] : json());
        return pending_gate_refusal(state, Kind::bag_cleanup, json(), rows.empty() ? json() : rows.front());
    };
    kinds.add(std::move(cleanup));
}

// ---- the parsers: the page's payload to the job's arguments ----

json JobRows::quest_queue_arguments(const json& p) {
    if (!keys_exactly(p, {"kind"})) refuse(MSG_QUEST_QUEUE_ORDER);
    const json state = links_.store.snapshot();
    bool unfinished = false;
    if (state.contains("quest_queue") && state["quest_queue"].is_object()) {
        for (const json& item : state["quest_queue"].value("items", json::array())) {
            unfinished = unfinished || !item.is_object() || item.value("status", std::string()) != "complete";
        }
    }
    if (!unfinished) refuse(MSG_QUEST_QUEUE_EMPTY);
    return json::object();
}

json JobRows::nightmare_drill_arguments(const json& p) {
    if (!keys_exactly(p, {"kind"})) refuse(MSG_NIGHTMARE_EXTRA);
    return json::object();
}

json JobRows::fishing_arguments(const json& p) {
    if (!keys_within(p, {"kind", "_fishing_goal"})) refuse(MSG_FISHING_EXTRA);
    const std::optional<std::int64_t> goal = life::fishing_goal(member_or(p, "_fishing_goal", json()));
    return {{"goal", goal ? json(*goal) : json()}};
}

json JobRows::gather_arguments(const json& p) {
    const json params = normalize_parameters(p).first;
    return {{"node", gather_node_of(params["node_id"])},
            {"goal", params["goal"]},
            {"goal_kind", params["mode"] == "quantity" ? "quantity" : "actions"},
            {"output_item", params["output_item"]}};
}

json JobRows::processing_arguments(const json& p) {
    const json params = normalize_parameters(p).first;
    return {{"recipe", processing_recipe_of(params["recipe_id"])},
            {"goal", params["goal"]},
            {"goal_kind", params["goal_kind"]},
            {"shortage_gather", params["shortage_gather"]},
            {"navigate", true}};
}

json JobRows::life_queue_arguments(const json& p) {
    const bool repeating = boolean_member(p, "repeat", false, MSG_LIFE_REPEAT);
    const json queue = links_.life_queue.snapshot();
    const json rows = repeating ? queue.value("items", json::array()) : links_.life_queue.unfinished();
    const bool settling = queue.contains("settling_id") && !queue["settling_id"].is_null();
    if (rows.empty() && !settling) refuse(MSG_LIFE_NOTHING_TO_RUN);
    for (const json& row : rows) normalize_parameters(row.value("params", json::object()));
    return {{"repeat", repeating}, {"max_passes", repeating ? member_or(p, "_max_passes", json()) : json()}};
}

json JobRows::bag_cleanup_arguments(const json& p) {
    const json ids = member_or(p, "ids", json());
    links_.bag_cleanup.selected(ids);
    return {{"ids", ids}};
}

json JobRows::dungeon_arguments(const json& p) {
    const auto& options = shared_catalog().dungeon_options();
    const json module = member_or(p, "module", json());
    // The rotation first, against the module as written: an Abyss rotation
    // stands in for the destination and the re-entry way.
    const json rotation = dungeon_profiles::validate_abyss_rotation(module.is_string() ? module.get<std::string>() : "",
                                                                    member_or(p, "abyss_rotation", json()));
    const bool rotating = !rotation.empty();
    if (!module.is_string() || !options.contains(module.get<std::string>())) refuse(MSG_DUNGEON_KIND);
    const std::string dungeon_type = module.get<std::string>();
    const json mode_value = member_or(p, "mode", "count");
    if (!mode_value.is_string()) refuse(MSG_DUNGEON_KIND);
    const std::string mode = dungeon_profiles::canonical_mode(dungeon_type, mode_value.get<std::string>());
    const json repetitions = checked_int(member_or(p, "repetitions", 1), "반복 횟수", 1, 999'999);
    const json destination = dungeon_destination(
        json(options[dungeon_type]), rotating ? rotation.front() : member_or(p, "destination", json::object()));

    const bool double_loot = boolean_member(p, "double_loot", false, MSG_FOOD_LOOT);
    bool food = boolean_member(p, "food", false, MSG_FOOD_LOOT);
    const bool travel_snack = boolean_member(p, "travel_snack", false, MSG_FOOD_LOOT);
    const bool loot_place = dungeon_type == "dungeon" || dungeon_type == "hunt";
    if (double_loot && !(loot_place && (mode == "count" || mode == "currency_exhausted"))) {
        refuse(MSG_DOUBLE_LOOT);
    }
    // Food where the profiles do not allow it is turned off without a word.
    food = food && dungeon_profiles::dungeon_food_allowed(dungeon_type, mode, repetitions);
    if (travel_snack && !((dungeon_type == "abyss" || dungeon_type == "vanguard") && food)) refuse(MSG_TRAVEL_SNACK);
    const json batch = member_or(p, "snack_batch_count", 10);
    const bool batch_ok = (batch.is_number_integer() || batch.is_number_unsigned()) && !batch.is_boolean() &&
                          batch.get<std::int64_t>() >= 1 && batch.get<std::int64_t>() <= MAX_SNACK_BATCH &&
                          !(batch.is_number_unsigned() && batch.get<std::uint64_t>() > MAX_SNACK_BATCH);
    if (!batch_ok) refuse(MSG_SNACK_BATCH);
    const bool stop_on_empty = boolean_member(p, "stop_on_snack_empty", true, MSG_SNACK_EMPTY_STOP);
    const json reentry =
        dungeon_type == "abyss" && !rotating ? member_or(p, "abyss_reentry", "other_dungeon") : json("other_dungeon");
    if (reentry != "retry" && reentry != "other_dungeon") refuse(MSG_ABYSS_REENTRY);
    const bool repair = boolean_member(p, "abyss_repair", false, MSG_ABYSS_REPAIR_FLAG);
    if (repair && dungeon_type != "abyss") refuse(MSG_ABYSS_REPAIR_ONLY);
    return {{"kind", dungeon_type},
            {"mode", mode},
            {"repetitions", repetitions},
            {"destination", rotating ? rotation.front() : destination},
            {"double_loot", double_loot},
            {"food", food},
            {"travel_snack", travel_snack},
            {"abyss_reentry", reentry},
            {"abyss_repair", repair},
            {"abyss_rotation", rotation},
            {"snack_batch_count", batch},
            {"stop_on_snack_empty", stop_on_empty}};
}

json JobRows::map_move_arguments(const json& p) {
    if (links_.maps.running()) refuse(MSG_MAP_READ_RUNNING);
    if (!keys_within(p, {"kind", "method", "marker_key", "destination", "map_position", "selection_token"})) {
        refuse(MSG_MAP_MOVE_FIELDS);
    }
    json request;
    json owner;
    if (p.contains("destination")) {
        if (!keys_exactly(p, {"kind", "method", "destination"}) || p["method"] != "spot") refuse(MSG_MAP_STATIC_FIELDS);
        request = {{"method", "spot"}, {"destination", p["destination"]}};
    } else {
        const json method = member_or(p, "method", json());
        if (method != "spot" && method != "coordinate") refuse(MSG_MAP_MOVE_METHOD);
        const bool spot = method == "spot";
        if (!(spot ? keys_exactly(p, {"kind", "method", "marker_key", "selection_token"})
                   : keys_exactly(p, {"kind", "method", "map_position", "selection_token"}))) {
            refuse(MSG_MAP_CURRENT_FIELDS);
        }
        const MapWorkspace::Pick pick = links_.maps.workspace().selected(p["selection_token"], member_or(p, "marker_key", json()),
                                                                 member_or(p, "map_position", json()));
        request = pick.request;
        owner = {{"pid", pick.owner.pid},
                 {"process_started_at", pick.owner.process_started_at},
                 {"character_id", pick.owner.character_id}};
    }
    // A request the engine would refuse is refused here, before any job; the
    // job records the normalised request, and its body moves by it.
    const json normal = normalise_request(request).normal();
    return {{"request", normal}, {"expected_owner", owner}, {std::string(JOB_RECORDED_PAYLOAD), normal}};
}

json JobRows::run_map_move(AutomationService& service, const json& arguments) {
    MapMovementOptions options;
    options.observer_factory = links_.maps.sessions();
    // Every snapshot the move reads becomes the page's current map.
    options.publish = [this](const json& snapshot) { links_.maps.workspace().observe(snapshot); };
    const json& owner = arguments["expected_owner"];
    if (owner.is_object()) options.expected_owner = MapOwner{owner["pid"], owner["process_started_at"], owner["character_id"]};
    MapMovementEngine engine(service, std::move(options));
    return engine.run(MapMoveRequest::from_normal(arguments["request"]));
}

// ---- the bodies: each runs on the service its kind's factory made ----

json JobRows::run_gather(AutomationService& service, const json& arguments) {
    auto* life = dynamic_cast<LifeService*>(&service);
    if (!life) refuse(MSG_JOB_BODY_MISSING);
    // Arguments were checked at the start; absent or null members read as unset.
    const json item = value_or_null(arguments, "output_item");
    const bool quantity = value_or_null(arguments, "goal_kind") == std::string(life::GOAL_QUANTITY);
    return life->gather(
        GatherNode::of(value_or_null(arguments, "node")),
        {whole_number(value_or_null(arguments, "goal")),
         quantity ? life::GatherGoalKind::quantity : life::GatherGoalKind::actions,
         quantity && item.is_string() ? std::optional<std::string>(item.get<std::string>()) : std::nullopt});
}

json JobRows::run_fishing(AutomationService& service, const json& arguments) {
    auto* life = dynamic_cast<LifeService*>(&service);
    if (!life) refuse(MSG_JOB_BODY_MISSING);
    return life->fishing(whole_number(value_or_null(arguments, "goal")));
}

json JobRows::run_processing(AutomationService& service, const json& arguments) {
    auto* life = dynamic_cast<LifeService*>(&service);
    if (!life) refuse(MSG_JOB_BODY_MISSING);
    // Arguments were checked at the start; a kind not given is the default one.
    const json kind = value_or_null(arguments, "goal_kind"), shortage = value_or_null(arguments, "shortage_gather");
    const json navigate = value_or_null(arguments, "navigate");
    return life->processing(ProcessingRecipe::of(value_or_null(arguments, "recipe")),
                            life::goal_options(whole_number(value_or_null(arguments, "goal")),
                                               kind.is_string() ? kind.get<std::string>() : std::string(life::GOAL_RUNS),
                                               shortage.is_boolean() && shortage.get<bool>(),
                                               !navigate.is_boolean() || navigate.get<bool>()));
}

json JobRows::run_life_queue(AutomationService& service, const json& arguments) {
    return links_.life_queue.run(life_queue_service(service), arguments.value("repeat", false), arguments.value("max_passes", json()));
}

json JobRows::run_bag_cleanup(AutomationService& service, const json& arguments) {
    return links_.bag_cleanup.run(life_queue_service(service), arguments.value("ids", json()));
}

json JobRows::run_quest_queue(AutomationService& service, const json&) {
    // The HUD mission runner of a stored quest-queue job: every list it
    // reads goes to the current quests, and the user's completion
    // confirmation reaches it through the queue's slot.
    return links_.quest_queue.run(service, [this](AutomationService& job) {
        return std::make_unique<QuestMissionPort>(
            job, links_.identity_status,
            [this](const std::string& id) { return links_.quest_queue.take_manual_confirmation(id); },
            [this](const json& rows, const std::string& character) { links_.current_quests.observe(rows, character); });
    });
}

json JobRows::run_dungeon(AutomationService& service, const json& arguments) {
    auto* runner = dynamic_cast<dungeon::DungeonAutomation*>(&service);
    if (!runner) refuse(MSG_JOB_BODY_MISSING);
    const auto member = [&](const char* key, json fallback) {
        return arguments.contains(key) && !arguments[key].is_null() ? arguments[key] : fallback;
    };
    dungeon::DungeonJob job;
    job.module = member("kind", "").get<std::string>();
    // The parser wrote one of the kind's canonical modes.
    job.mode = dungeon::mode_of(member("mode", "count").get<std::string>()).value();
    job.repetitions = member("repetitions", 1).get<std::int64_t>();
    job.destination = dungeon::destination_of(member("destination", json::object()));
    job.double_loot = member("double_loot", false).get<bool>();
    job.abyss_food = member("food", false).get<bool>();
    job.travel_snack = member("travel_snack", false).get<bool>();
    job.abyss_reentry = member("abyss_reentry", "other_dungeon") == "retry" ? dungeon::AbyssReentry::retry
                                                                           : dungeon::AbyssReentry::other_dungeon;
    job.abyss_repair = member("abyss_repair", false).get<bool>();
    for (const json& entry : member("abyss_rotation", json::array())) job.abyss_rotation.push_back(dungeon::destination_of(entry));
    job.snack_batch_count = member("snack_batch_count", 10).get<std::int64_t>();
    job.stop_on_snack_empty = member("stop_on_snack_empty", true).get<bool>();
    const std::optional<std::int64_t> completed = runner->dungeon(job);
    return completed ? json(*completed) : json();
}

json JobRows::run_nightmare_drill(AutomationService& service, const json&) {
    auto* runner = dynamic_cast<dungeon::DungeonAutomation*>(&service);
    if (!runner) refuse(MSG_JOB_BODY_MISSING);
    return runner->nightmare_drill();
}

}  // namespace mini_torvek
