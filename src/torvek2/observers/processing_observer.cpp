#include "torvek2/observers/processing_observer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/liveio/cli_readonly.hpp"
#include "torvek2/liveio/game_observer.hpp"

namespace torvek2::processing {
namespace {

using json = nlohmann::json;

constexpr std::pair<std::string_view, std::string_view> OFFICIAL_NAMES[] = {
    {"medicine-light-ghost", "광휘의 결정(유령 반딧불이)"}, {"medicine-fire", "불꽃의 결정(석양나비)"},
    {"medicine-ice", "얼음의 결정(흰얼음풍뎅이)"},           {"medicine-lightning", "전기의 결정(낙엽나방)"},
    {"medicine-seal", "봉인의 결정(황혼잠자리)"},            {"medicine-light-stag", "광휘의 결정(달무늬 사슴벌레)"},
};

constexpr std::string_view KNOWN_STAGES[] = {"field",         "hub_tabs",      "facility_list",   "recipe_list",
                                             "recipe_scroll", "recipe_detail", "remote_facility", "collect"};
constexpr std::string_view WORK_STATES[] = {"NotStarted", "InProgress", "Completed"};

[[noreturn]] void refuse(const char* reason) { throw std::invalid_argument(reason); }

bool listed(std::string_view value, const auto& list) { return std::find(std::begin(list), std::end(list), value) != std::end(list); }

void add_reason(json& reasons, const std::string& reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

// What the metadata of one read says: where, when and for whom it was made.
json read_metadata(std::string_view name, const json& envelope, const json& snapshot) {
    return {{"source", name},
            {"observed_at", value_of(envelope, "observed_at")},
            {"session_id", value_of(snapshot, "session_id")},
            {"character_id", value_of(snapshot, "character_id")},
            {"response_sha256", value_of(envelope, "response_sha256")}};
}

// The bag rows of one material, their quantity free for use, and the
// shortage against its requirement.
json observe_material(const json& requirement, const json& inventory, const json& source_refs) {
    const std::string name = text_field(requirement, "name").value_or("");
    json observed = json::array();
    std::set<std::string> categories;
    std::int64_t available = 0;
    bool counted = true;
    for (const json& row : array_or_empty(value_of(inventory, "items"))) {
        if (!text_is(row, "name", name) || !text_is(row, "scope", "bag")) continue;
        observed.push_back(row);
        if (const auto category = text_field(row, "category")) categories.insert(*category);
        const auto part = [&](const char* key) { return integer_field(row, key).value_or(0); };
        if (!integer_field(row, "quantity")) counted = false;
        available += part("quantity") - part("locked_quantity") - part("reserved_quantity");
    }
    const bool resolved = categories.size() == 1 || observed.empty();
    const std::optional<std::int64_t> required = integer_field(requirement, "required");
    json quantity = resolved && counted ? json(available) : json();
    json shortage;
    if (quantity.is_number() && required) shortage = std::max<std::int64_t>(0, *required - available);
    return {{"requirement", requirement},
            {"item", {{"name", name}, {"category", categories.size() == 1 ? json(*categories.begin()) : json()}}},
            {"observed_items", std::move(observed)},
            {"available_quantity", std::move(quantity)},
            {"shortage", std::move(shortage)},
            {"identity_resolved", resolved},
            {"inventory_source", value_of(inventory, "source")},
            {"inventory_observed_at", value_of(inventory, "observed_at")},
            {"source_refs", source_refs}};
}

}  // namespace

std::string_view official_recipe_name(std::string_view route_id) {
    for (const auto& [route, name] : OFFICIAL_NAMES) {
        if (route == route_id) return name;
    }
    return {};
}

json parse_recipes(const json& envelope) {
    const json& body = value_of(envelope, "body");
    if (!flag_is_true(envelope, "ok") || !body.is_object() || !value_of(body, "items").is_array()) {
        refuse("official_alterable_items_unavailable");
    }
    for (const json& row : body["items"]) {
        if (!row.is_object() || !value_of(row, "DisplayName").is_string()) refuse("official_alterable_items_schema");
    }
    return body["items"];
}

json parse_works(const json& envelope) {
    const json& body = value_of(envelope, "body");
    if (!flag_is_true(envelope, "ok") || !body.is_object()) refuse("official_altering_works_unavailable");
    if (!value_of(body, "works").is_array()) refuse("official_altering_works_schema");
    json rows = json::array();
    std::int64_t complete_rows = 0;
    for (const json& row : body["works"]) {
        if (!row.is_object() || !has_text(row, "DisplayName") || !has_text(row, "FacilityName")) refuse("official_work_name_or_facility");
        const std::string state = text_field(row, "State").value_or("");
        const json& is_completed = value_of(row, "IsCompleted");
        if (!listed(state, WORK_STATES) || !is_completed.is_boolean() || is_completed.get<bool>() != (state == "Completed")) {
            refuse("official_work_completion_disagrees");
        }
        const bool complete = is_completed.get<bool>();
        const json& remaining = value_of(row, "RemainingSeconds");
        if (!base::is_finite_number(remaining) || remaining.get<double>() < 0 || (complete && remaining.get<double>() != 0)) {
            refuse("official_work_remaining_time_invalid");
        }
        complete_rows += complete ? 1 : 0;
        rows.push_back({{"name", row["DisplayName"]},
                        {"facility", row["FacilityName"]},
                        {"state", state},
                        {"complete", complete},
                        {"remaining_seconds", remaining}});
    }
    const json& completed = value_of(body, "completedCount");
    if (!base::is_integer(completed) || base::integer_value(completed) != complete_rows) refuse("official_work_completed_count_disagrees");
    return rows;
}

json multiset(const json& rows) {
    // std::string compares bytes, which orders UTF-8 texts by code point.
    std::map<std::pair<std::string, std::string>, std::int64_t> counts;
    for (const json& row : array_or_empty(rows)) {
        ++counts[{text_field(row, "name").value_or(""), text_field(row, "facility").value_or("")}];
    }
    json out = json::array();
    for (const auto& [key, count] : counts) out.push_back({{"name", key.first}, {"facility", key.second}, {"count", count}});
    return out;
}

ProcessingObserver::ProcessingObserver(CliReadOnlyClient& cli, SupplyCandidates candidates, SceneReader scene_reader, base::Clock& clock)
    : cli_(cli), candidates_(std::move(candidates)), scene_reader_(std::move(scene_reader)), clock_(clock) {
    if (!candidates_) throw std::invalid_argument("processing_supply_candidates_required");
}

json ProcessingObserver::read(const json& node, const json& snapshot, const json& receipt, const json& given_scene, const cv::Mat* image,
                              const json& frame) {
    (void)receipt;  // the planner's; the join does not use it
    json reads = json::object();
    for (const std::string_view name : OFFICIAL_READS) reads[std::string(name)] = cli_.query(std::string(name));

    json recipes, works;
    try {
        recipes = parse_recipes(reads["get_alterable_items"]);
        works = parse_works(reads["get_altering_works"]);
    } catch (const std::invalid_argument& e) {
        return {{"ok", false},
                {"native_processing", nullptr},
                {"inventory", nullptr},
                {"missing", json::array({e.what()})},
                {"reads", std::move(reads)},
                {"game_input_sent", false}};
    }
    const json inventory = inventory_from_read(reads["get_items"], value_of(snapshot, "character_id"), value_of(snapshot, "session_id"));

    json missing = json::array();
    json metadata = json::object();
    for (const std::string_view name : OFFICIAL_READS) {
        const json& envelope = reads[std::string(name)];
        json meta = read_metadata(name, envelope, snapshot);
        if (!flag_is_true(envelope, "ok") || !evidence::fresh(meta, snapshot, clock_)) add_reason(missing, "fresh_" + std::string(name));
        metadata[std::string(name)] = std::move(meta);
    }
    if (inventory.is_null()) add_reason(missing, "current_complete_consumable_inventory");

    json scene = json::object();
    if (given_scene.is_object()) {
        scene = given_scene;
    } else if (scene_reader_) {
        scene = scene_reader_(node, snapshot, image, frame);
        if (!scene.is_object()) scene = json::object();
    }
    for (const json& reason : array_or_empty(value_of(scene, "missing"))) {
        if (reason.is_string()) add_reason(missing, reason.get<std::string>());
    }

    json matching = json::array();
    const json candidates = candidates_(node, snapshot);
    for (const json& row : array_or_empty(candidates)) {
        if (text_is(row, "kind", "native_alter") && is_present(scene, "recipe_id") && value_of(row, "route_id") == scene["recipe_id"]) {
            matching.push_back(row);
        }
    }
    if (matching.size() != 1) add_reason(missing, "current_exact_recipe_ui_binding");
    if (!evidence::fresh(scene, snapshot, clock_) || !flag_is_true(scene, "confirmed") || !flag_is_true(scene, "source_bound")) {
        add_reason(missing, "current_processing_ui_scene");
    }
    const std::string stage = text_field(scene, "stage").value_or("");
    if (!listed(stage, KNOWN_STAGES)) add_reason(missing, "current_processing_ui_stage");

    json record = scene;
    record["source"] = has_text(scene, "source") ? scene["source"] : json(UNAVAILABLE_SOURCE);
    record["session_id"] = value_of(snapshot, "session_id");
    record["character_id"] = value_of(snapshot, "character_id");
    record["observed_at"] = value_of(scene, "observed_at");
    record["confirmed"] = false;
    record["works_observation"] = metadata["get_altering_works"];
    record["works"] = works;
    record["work_multiset"] = multiset(works);
    record["stable_work_ids_available"] = false;
    record["recipe_read"] = metadata["get_alterable_items"];
    record["activity_read"] = metadata["get_activity"];
    record["inventory_observation"] = metadata["get_items"];

    if (matching.size() == 1) {
        const json& candidate = matching[0];
        const json& recipe = value_of(candidate, "recipe");
        std::string official = text_field(value_of(value_of(scene, "recipe_definition"), "current"), "display_name").value_or("");
        if (official.empty()) official = std::string(official_recipe_name(text_field(recipe, "id").value_or("")));
        if (official.empty()) official = text_field(recipe, "name").value_or("");

        const json* official_row = nullptr;
        int same_name = 0;
        for (const json& row : recipes) {
            if (text_is(row, "DisplayName", official)) {
                official_row = &row;
                ++same_name;
            }
        }
        if (same_name == 1 && value_of(*official_row, "ProducedPerWork") == value_of(recipe, "output_per_batch")) {
            record["recipe_id"] = value_of(recipe, "id");
            record["facility_id"] = value_of(recipe, "group");
            record["recipe_intent_bound"] = true;
            record["exact_recipe_confirmed"] = flag_is_true(scene, "exact_recipe_confirmed");
            record["current_recipe"] = *official_row;
            record["recipe_identity_binding"] = RECIPE_IDENTITY_BINDING;
        } else {
            add_reason(missing, "current_exact_recipe_variant_and_output_join");
        }

        json slot_missing = value_of(scene, "slot_missing").is_array() ? scene["slot_missing"] : json::array();
        const json& queue_count = value_of(scene, "queue_count");
        const std::optional<std::string> facility = text_field(scene, "facility_name");
        if (stage == "recipe_detail" || stage == "collect") {
            if (value_of(scene, "current_materials") != value_of(recipe, "materials")) add_reason(missing, "current_recipe_materials_definition");
            const auto queue = base::integer_value(queue_count);
            if (!queue || *queue < 1 || *queue > 7) add_reason(slot_missing, "current_generated_slot_capacity");
            if (!facility || facility->empty()) add_reason(slot_missing, "current_exact_facility_name");
        }
        record["slot_missing"] = std::move(slot_missing);

        json facility_works = json::array(), recipe_works = json::array();
        if (facility) {
            for (const json& row : works) {
                if (!text_is(row, "facility", *facility)) continue;
                facility_works.push_back(row);
                if (text_is(row, "name", official)) recipe_works.push_back(row);
            }
        }
        const auto queue = base::integer_value(queue_count);
        record["free_slot_confirmed"] = facility.has_value() && queue.has_value() &&
                                        static_cast<std::int64_t>(facility_works.size()) < *queue;
        record["current_recipe_works"] = recipe_works;
        record["current_facility_works"] = facility_works;
        json baseline = metadata["get_altering_works"];
        baseline["multiset"] = record["work_multiset"];
        baseline["recipe_name"] = official;
        baseline["facility_name"] = value_of(scene, "facility_name");
        baseline["same_recipe_count"] = recipe_works.size();
        baseline["basis"] = BASELINE_BASIS;
        record["registration_baseline"] = std::move(baseline);

        if (!inventory.is_null() && evidence::fresh(inventory, snapshot, clock_)) {
            json observations = json::array(), shortages = json::array();
            bool covered = true;
            for (const json& requirement : array_or_empty(value_of(recipe, "materials"))) {
                json seen = observe_material(requirement, inventory, value_of(candidate, "source_refs"));
                const json& shortage = seen["shortage"];
                if (!seen["available_quantity"].is_number() || !shortage.is_number() || shortage.get<std::int64_t>() > 0) {
                    covered = false;
                    shortages.push_back(seen);
                }
                observations.push_back(std::move(seen));
            }
            record["materials_confirmed"] = covered;
            record["material_observations"] = std::move(observations);
            record["material_shortages"] = std::move(shortages);
            if (covered && stage == "recipe_detail") {
                record["uses_storage"] = false;
                record["materials_scope_basis"] = BAG_SCOPE_BASIS;
            }
        } else {
            record["materials_confirmed"] = false;
        }
    }

    const bool ok = missing.empty();
    record["confirmed"] = ok;
    return {{"ok", ok},
            {"native_processing", std::move(record)},
            {"inventory", inventory},
            {"missing", std::move(missing)},
            {"reads", std::move(reads)},
            {"game_input_sent", false}};
}

}  // namespace torvek2::processing
