#include "torvek2/observers/processing_observer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/liveio/cli_readonly.hpp"
#include "torvek2/liveio/game_observer.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2::processing {
namespace {

using json = nlohmann::json;
using mini_torvek::MapReadPending;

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

// ---- data files ----

json processing_declarations() { return *root_document(DECLARATIONS_FILE).document; }

json processing_current_sources() { return *root_document(SOURCE_MAP_FILE).document; }

json processing_recipe_bindings() {
    json bindings = *root_document(RECIPE_BINDINGS_FILE).document;
    if (value_of(bindings, "metadata_sha256") != value_of(processing_declarations(), "metadata_sha256")) {
        refuse("processing_recipe_metadata_revision_changed");
    }
    std::set<std::int64_t> sheet_ids;
    std::set<std::string> routes;
    for (const json& row : array_or_empty(value_of(bindings, "bindings"))) {
        const auto id = base::integer_value(value_of(row, "altering_sheet_id"));
        const auto route = text_field(row, "route_id");
        if (!id || !route || !sheet_ids.insert(*id).second || !routes.insert(*route).second) refuse("processing_recipe_binding_not_unique");
    }
    return bindings;
}

json recipe_binding_for_selected_id(const json& raw_id, const json& metadata_sha256) {
    const auto raw = base::integer_value(raw_id);
    if (!raw || metadata_sha256 != value_of(processing_declarations(), "metadata_sha256")) return nullptr;
    const auto wanted = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*raw));
    const json bindings = processing_recipe_bindings();
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(bindings, "bindings"))) {
        const auto id = base::integer_value(value_of(row, "altering_sheet_id"));
        if (id && *id >= 0 && static_cast<std::uint64_t>(*id) == wanted) {
            found = &row;
            ++matches;
        }
    }
    return matches == 1 ? *found : json();
}

// ---- the view model of a panel ----

namespace {

const json EMPTY_VALUES = json::object();

std::optional<std::int64_t> element_of(const json& reference) {
    if (!reference.is_object() || reference.contains("event_present")) return std::nullopt;
    return base::integer_value(value_of(reference, "element_id"));
}

}  // namespace

ProcessingModel::ProcessingModel(const json& panel) : model_(std::make_shared<const json>(value_of(panel, "model"))) {
    for (const json& r : array_or_empty(value_of(*model_, "rows"))) {
        if (const auto id = base::integer_value(value_of(r, "element_id"))) rows_.emplace(*id, &r);
    }
    const auto root = base::integer_value(value_of(*model_, "root_element_id"));
    if (root) {
        const auto it = rows_.find(*root);
        if (it != rows_.end() && value_of(*it->second, "values").is_object()) root_ = &(*it->second)["values"];
    }
}

const json& ProcessingModel::root() const { return root_ != nullptr ? *root_ : EMPTY_VALUES; }

const json* ProcessingModel::row(const json& reference) const {
    const auto id = element_of(reference);
    if (!id) return nullptr;
    const auto it = rows_.find(*id);
    return it != rows_.end() ? it->second : nullptr;
}

json ProcessingModel::values(const json& reference) const {
    const json* r = row(reference);
    return r != nullptr && value_of(*r, "values").is_object() ? (*r)["values"] : json::object();
}

std::vector<std::pair<std::int64_t, json>> ProcessingModel::children(const json& reference) const {
    std::vector<std::pair<std::int64_t, json>> out;
    const json* r = row(reference);
    if (r == nullptr) return out;
    for (const json& child : array_or_empty(value_of(*r, "children"))) {
        const auto id = base::integer_value(child);
        if (id) out.emplace_back(*id, values(json{{"element_id", *id}}));
    }
    return out;
}

json ProcessingModel::body() const {
    json body = values(value_of(root(), "uiData"));
    return body.empty() ? root() : body;
}

// ---- return UI and the frame-free scene ----

namespace {

// The panels of a read in the order a return closes them: detail, facility, hub.
constexpr std::pair<std::string_view, std::string_view> RETURN_SURFACES[] = {
    {"detail", DETAIL_PANEL}, {"facility", FACILITY_PANEL}, {"hub", HUB_PANEL}};

const json* panel_of(const json& current, std::string_view type) {
    const json& panels = value_of(current, "panels");
    const json& panel = value_of(panels, type);
    return panel.is_object() ? &panel : nullptr;
}

void drop_repeats(json& reasons) {
    json out = json::array();
    for (const json& r : reasons) {
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    reasons = std::move(out);
}

}  // namespace

json processing_return_ui(const json& current) {
    const json sources = processing_current_sources();
    json record = {{"source", RETURN_SOURCE},
                   {"source_family", "native_alter"},
                   {"observed_at", value_of(current, "observed_at")},
                   {"source_refs", value_of(sources, "source_refs")},
                   {"key_receiver_confirmed", false},
                   {"missing", json::array()}};
    const json* panel = nullptr;
    std::string_view surface;
    for (const auto& [name, type] : RETURN_SURFACES) {
        if ((panel = panel_of(current, type)) != nullptr) {
            surface = name;
            break;
        }
    }
    if (panel == nullptr) {
        record["missing"] = {"current_processing_return_surface"};
        return record;
    }
    const json& binding = value_of(value_of(sources, "return_bindings"), surface);
    const ProcessingModel model(*panel);
    const json& callback = value_of(model.root(), text_field(binding, "callback").value_or(""));
    std::string branch = text_field(binding, "target").value_or("onclose");
    record["surface"] = surface;
    record["panel_id"] = value_of(*panel, "ui_type");
    record["ui_pointer"] = value_of(*panel, "ui_pointer");
    record["current_layout"] = value_of(*panel, "layout");
    record["window_id"] = value_of(value_of(*panel, "layout"), "window_id");
    if (!flag_is_true(current, "stable") || value_of(current, "mmml_revision_sha256") != value_of(sources, "mmml_revision_sha256")) {
        record["missing"] = {"current_processing_return_source_revision"};
        return record;
    }
    if (surface == "facility") {
        const json& back = value_of(model.root(), "canGoBack");
        if (!back.is_boolean()) {
            record["missing"] = {"current_facility_canGoBack"};
            return record;
        }
        branch = text_field(binding, back.get<bool>() ? "true_branch" : "false_branch").value_or("");
        record["can_go_back"] = back;
    }
    if (!flag_is_true(callback, "event_present")) {
        record["missing"] = {"current_processing_return_callback_event"};
        return record;
    }
    const auto dot = branch.rfind('.');
    record["close"] = {{"callback_event", callback},
                       {"callback", callback},
                       {"callback_name", value_of(binding, "callback")},
                       {"branch", branch},
                       {"control", dot == std::string::npos ? branch : branch.substr(dot + 1)},
                       {"enabled", true},
                       {"closable", value_of(binding, "closable_constant")},
                       {"key", "ESC"},
                       {"source_binding", binding},
                       {"static_source_pinned", binding},
                       {"source_refs", value_of(sources, "source_refs")},
                       {"basis", RETURN_BASIS}};
    return record;
}

json processing_scene_from_current(const json& current, const json& snapshot) {
    json scene = {{"source", value_of(current, "source")},
                  {"observed_at", value_of(current, "observed_at")},
                  {"session_id", value_of(snapshot, "session_id")},
                  {"character_id", value_of(snapshot, "character_id")},
                  {"confirmed", false},
                  {"source_bound", flag_is_true(current, "stable")},
                  {"typed_current", current},
                  {"missing", value_of(current, "missing").is_array() ? current["missing"] : json::array()},
                  {"game_inputs", 0},
                  {"live_verified", false}};
    json& missing = scene["missing"];
    const json* detail = panel_of(current, DETAIL_PANEL);
    const json* facility = panel_of(current, FACILITY_PANEL);
    if (detail != nullptr) {
        scene["stage"] = "recipe_detail";
        scene["selected_altering_sheet_id"] = value_of(*detail, "altering_sheet_id");
        scene["production_amount"] = value_of(*detail, "production_amount");
        const json bindings = processing_recipe_bindings();
        const bool table_current = value_of(current, "table_revision_sha256") == value_of(bindings, "client_revision_sha256");
        if (!table_current) missing.push_back("current_processing_client_sheet_revision");
        json binding;
        if (flag_is_true(current, "stable") && table_current) {
            binding = recipe_binding_for_selected_id(value_of(*detail, "altering_sheet_id"), value_of(current, "metadata_sha256"));
        }
        if (binding.is_object()) {
            json materials = json::array();
            for (const json& m : array_or_empty(value_of(value_of(binding, "current"), "materials"))) {
                materials.push_back({{"name", value_of(m, "name")}, {"required", value_of(m, "required")}});
            }
            scene["recipe_id"] = value_of(binding, "route_id");
            scene["facility_id"] = value_of(binding, "group");
            scene["current_materials"] = std::move(materials);
            scene["recipe_definition"] = binding;
            scene["recipe_definition_basis"] = RECIPE_DEFINITION_BASIS;
            scene["recipe_source_refs"] = value_of(bindings, "source_refs");
        } else {
            missing.push_back("current_altering_sheet_id_to_source_recipe_join");
            missing.push_back("current_recipe_materials_identity_and_quantity");
        }
        missing.push_back("current_detail_local_register_enabled");
        missing.push_back("current_recipe_content_bottom_and_scroll");
    } else {
        missing.push_back("current_facility_recipe_list_or_collect_intent");
        missing.push_back("current_recipe_array_identity_order_and_scroll");
        missing.push_back("current_recipe_list_parent_and_flow_columns");
    }
    if (facility != nullptr) {
        const ProcessingModel model(*facility);
        const json& root = model.root();
        if (value_of(root, "currentFacilityName").is_string()) scene["facility_name"] = root["currentFacilityName"];
        if (value_of(root, "isMoveToFacilityVisible").is_boolean()) scene["move_visible"] = root["isMoveToFacilityVisible"];
        if (value_of(root, "isUpgradeVisible").is_boolean()) scene["upgrade_visible"] = root["isUpgradeVisible"];
        const json& queue = value_of(root, "processingQueue");
        const auto queue_id = element_of(queue);
        if (queue_id) {
            bool present = false;
            for (const json& r : array_or_empty(value_of(value_of(*facility, "model"), "rows"))) {
                present = present || base::integer_value(value_of(r, "element_id")) == queue_id;
            }
            if (present) scene["observed_queue_model_child_count"] = model.children(queue).size();
        }
    }
    // The layout the window must match: the detail's, else the facility's.
    const json* shown = detail != nullptr ? detail : facility;
    bool viewport_matches = false;
    if (shown != nullptr) {
        const json& layout = value_of(*shown, "layout");
        const json& screen = value_of(layout, "screen_ui");
        const json& viewport = value_of(value_of(snapshot, "layout"), "viewport");
        const auto scale = number_field(layout, "scale");
        if (scale && screen.is_array() && screen.size() == 2 && viewport.is_array() && viewport.size() == 2) {
            viewport_matches = true;
            for (std::size_t i = 0; i < 2; ++i) {
                if (!base::is_finite_number(screen[i]) || !base::is_finite_number(viewport[i]) ||
                    std::abs(screen[i].get<double>() * *scale - viewport[i].get<double>()) > 2) {
                    viewport_matches = false;
                }
            }
        }
    }
    if (!viewport_matches) {
        missing.push_back("current_processing_mmml_viewport_matches_window");
        scene["source_bound"] = false;
    }
    missing.push_back("current_generated_slot_capacity");
    missing.push_back("current_processing_action_owner_and_input_epoch");
    missing.push_back("current_processing_target_enabled_and_unoccluded");
    drop_repeats(missing);
    return scene;
}

// ---- where the processing steps stand ----

json processing_prior_pending(const json& snapshot) {
    const json& pending = value_of(snapshot, "pending_input");
    const json& receipt = value_of(pending, "planner_receipt");
    if (text_is(receipt, "phase", "alter.pointer_probe")) {
        const json& before = value_of(value_of(receipt, "child_receipt"), "before_probe_pending");
        return before.is_object() ? before : json::object();
    }
    return pending.is_object() ? pending : json::object();
}

json processing_intent(const json& node, const json& snapshot, const json& candidates, base::Clock& clock) {
    (void)clock;
    json rows = json::array();
    for (const json& row : array_or_empty(candidates)) {
        if (text_is(row, "kind", "native_alter")) rows.push_back(row);
    }
    const json prior = processing_prior_pending(snapshot);
    const json& selected = value_of(value_of(snapshot, "supply_selection"), "candidate");
    json route;
    for (const json* asked : {&value_of(snapshot, "processing_route_id"), &value_of(value_of(node, "params"), "recipe_id"),
                              &value_of(value_of(value_of(prior, "planner_receipt"), "child_receipt"), "recipe_id")}) {
        if (!asked->is_null()) {
            route = *asked;
            break;
        }
    }
    if (route.is_null() && text_is(selected, "kind", "native_alter")) route = value_of(selected, "route_id");
    if (!route.is_null()) {
        json narrowed = json::array();
        for (const json& row : rows) {
            if (value_of(row, "route_id") == route) narrowed.push_back(row);
        }
        rows = std::move(narrowed);
    }
    if (rows.size() != 1) throw MapReadPending("unique_or_explicit_current_processing_supply_route");
    const json bindings = processing_recipe_bindings();
    const json* found = nullptr;
    int matches = 0;
    for (const json& b : array_or_empty(value_of(bindings, "bindings"))) {
        if (value_of(b, "route_id") == value_of(rows[0], "route_id")) {
            found = &b;
            ++matches;
        }
    }
    if (matches != 1) throw MapReadPending("source_processing_route_definition");
    return *found;
}

json processing_owner(const json& snapshot, const json& frame, base::Clock& clock) {
    const json& proof = value_of(snapshot, "input_owner");
    const json& owner = value_of(proof, "owner");
    json own_view = snapshot;
    if (own_view.is_object()) {
        own_view["session_id"] = value_of(owner, "session_id");
        own_view["character_id"] = value_of(owner, "character_id");
    }
    if (!flag_is_true(proof, "continuous") || !is_present(proof, "epoch") || !evidence::fresh(proof, own_view, clock)) {
        throw MapReadPending("current_continuous_processing_input_epoch");
    }
    for (const char* key : {"session_id", "character_id"}) {
        if (value_of(owner, key) != value_of(snapshot, key) || value_of(frame, key) != value_of(snapshot, key)) {
            throw MapReadPending("current_processing_input_owner_changed");
        }
    }
    const json& window = value_of(value_of(snapshot, "window_preflight"), "selected");
    if (value_of(owner, "pid") != value_of(window, "pid") || value_of(owner, "process_started_at") != value_of(window, "process_started_at")) {
        throw MapReadPending("current_processing_process_owner_changed");
    }
    const json seen = {{"source", has_text(frame, "source") ? frame["source"] : json("current supplied frame")},
                       {"observed_at", value_of(frame, "captured_at")},
                       {"session_id", value_of(frame, "session_id")},
                       {"character_id", value_of(frame, "character_id")}};
    if (!evidence::fresh(seen, snapshot, clock)) throw MapReadPending("fresh_processing_frame_owner");
    const json& epoch = value_of(value_of(value_of(value_of(snapshot, "pending_input"), "planner_receipt"), "child_receipt"), "input_epoch");
    if (!epoch.is_null() && epoch != proof["epoch"]) throw MapReadPending("pending_processing_epoch_changed");
    return proof;
}

// ---- the official reads ----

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
