#include "torvek2/observers/processing_observer.hpp"

#include <algorithm>
#include <cctype>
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
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/io/cli_readonly.hpp"
#include "torvek2/snapshot/game_observer.hpp"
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

[[noreturn]] void refuse(const char* reason) { throw ValueRefusal(reason); }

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

// The documents stay cached for the data root for the life of the process,
// so a reference to them stays valid.
const json& processing_declarations(const std::filesystem::path& data_root) {
    return *root_document(data_root, DECLARATIONS_FILE).document;
}

const json& processing_current_sources(const std::filesystem::path& data_root) { return *root_document(data_root, SOURCE_MAP_FILE).document; }

const json& processing_recipe_bindings(const std::filesystem::path& data_root) {
    const json& bindings = *root_document(data_root, RECIPE_BINDINGS_FILE).document;
    if (value_of(bindings, "metadata_sha256") != value_of(processing_declarations(data_root), "metadata_sha256")) {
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

json merge_processing_declarations(const json& base, const json& declarations, const json& sources) {
    const json& digest = value_of(declarations, "metadata_sha256");
    if (!digest.is_string() || value_of(base, "metadata_sha256") != digest) refuse("processing_metadata_revision_changed");
    if (value_of(sources, "metadata_sha256") != digest) refuse("r3_processing_metadata_revision_changed");
    json merged = json::array();
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const json* doc : {&base, &declarations, &sources}) {
        for (const json& type : array_or_empty(value_of(*doc, "types"))) {
            const std::string name = text_field(type, "name").value_or(""), ns = text_field(type, "namespace").value_or("");
            const auto [at, added] = seen.emplace(std::make_pair(name, ns), merged.size());
            if (added) {
                merged.push_back(type);
                continue;
            }
            const json& first = merged[at->second];
            for (const char* key : {"definition_index", "flags", "fields"}) {
                if (value_of(first, key) != value_of(type, key)) {
                    throw ValueRefusal("conflicting_processing_runtime_declaration:" + name + "." + ns);
                }
            }
        }
    }
    json out = declarations;
    out["types"] = std::move(merged);
    return out;
}

json recipe_binding_for_selected_id(const std::filesystem::path& data_root, const json& raw_id, const json& metadata_sha256) {
    const auto raw = base::integer_value(raw_id);
    if (!raw || metadata_sha256 != value_of(processing_declarations(data_root), "metadata_sha256")) return nullptr;
    const auto wanted = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*raw));
    const json& bindings = processing_recipe_bindings(data_root);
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

// The layout's screen size times its scale lies within 2 pixels of the
// window's viewport in both directions.
bool layout_fits_viewport(const json& layout, const json& viewport) {
    const json& screen = value_of(layout, "screen_ui");
    const auto scale = number_field(layout, "scale");
    if (!scale || !screen.is_array() || screen.size() != 2 || !viewport.is_array() || viewport.size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (!base::is_finite_number(screen[i]) || !base::is_finite_number(viewport[i]) ||
            std::abs(screen[i].get<double>() * *scale - viewport[i].get<double>()) > 2) {
            return false;
        }
    }
    return true;
}

void drop_repeats(json& reasons) {
    json out = json::array();
    for (const json& r : reasons) {
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    reasons = std::move(out);
}

}  // namespace

json processing_return_ui(const std::filesystem::path& data_root, const json& current) {
    const json& sources = processing_current_sources(data_root);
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
    record["panel_id"] = value_of(*panel, "ui_pointer");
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

json processing_scene_from_current(const std::filesystem::path& data_root, const json& current, const json& snapshot) {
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
        const json& bindings = processing_recipe_bindings(data_root);
        const bool table_current = value_of(current, "table_revision_sha256") == value_of(bindings, "client_revision_sha256");
        if (!table_current) missing.push_back("current_processing_client_sheet_revision");
        json binding;
        if (flag_is_true(current, "stable") && table_current) {
            binding = recipe_binding_for_selected_id(data_root, value_of(*detail, "altering_sheet_id"), value_of(current, "metadata_sha256"));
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
    if (shown == nullptr || !layout_fits_viewport(value_of(*shown, "layout"), value_of(value_of(snapshot, "layout"), "viewport"))) {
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

const json& processing_prior_pending(const json& snapshot) {
    // In place: the record can hold megabytes, and each step reads it several times.
    static const json none = json::object();
    const json& pending = value_of(snapshot, "pending_input");
    const json& receipt = value_of(pending, "planner_receipt");
    if (text_is(receipt, "phase", "alter.pointer_probe")) {
        const json& before = value_of(value_of(receipt, "child_receipt"), "before_probe_pending");
        return before.is_object() ? before : none;
    }
    return pending.is_object() ? pending : none;
}

namespace {

void drop_kept_pending(json& value) {
    if (value.is_object()) {
        if (value.contains("before_probe_pending")) value["before_probe_pending"] = nullptr;
        for (auto& [key, member] : value.items()) drop_kept_pending(member);
    } else if (value.is_array()) {
        for (json& member : value) drop_kept_pending(member);
    }
}

}  // namespace

json processing_pending_record(const json& pending) {
    json out = pending;
    drop_kept_pending(out);
    return out;
}

json processing_intent(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& candidates,
                       base::Clock& clock) {
    (void)clock;
    json rows = json::array();
    for (const json& row : array_or_empty(candidates)) {
        if (text_is(row, "kind", "native_alter")) rows.push_back(row);
    }
    const json& prior = processing_prior_pending(snapshot);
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
    const json& bindings = processing_recipe_bindings(data_root);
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
    // The proof is judged fresh against the snapshot's clock and the owner's
    // own session and character: only those three members of it are read,
    // so the snapshot (megabytes, on every tick) is not copied.
    json own_view;
    if (snapshot.is_object()) {
        own_view = json::object();
        if (const json* now = base::find_member(snapshot, "now")) own_view["now"] = *now;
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
    // A supply's return keeps the parent's pending processing input only for
    // the parent's resume: the return's own receipts carry their owner, and
    // the parent's input is proven again when the parent resumes.
    const json& pending = value_of(snapshot, "pending_input");
    const json& kept_for = value_of(value_of(snapshot, "material_return_parent_pending"), "operation_id");
    const bool parent_kept = flag_is_true(snapshot, "material_return_requested") && !flag_is_true(snapshot, "processing_cleanup_requested") &&
                             !is_blank(kept_for) && value_of(pending, "operation_id") == kept_for;
    const json& epoch = value_of(value_of(value_of(pending, "planner_receipt"), "child_receipt"), "input_epoch");
    if (!parent_kept && !epoch.is_null() && epoch != proof["epoch"]) throw MapReadPending("pending_processing_epoch_changed");
    return proof;
}

namespace {

constexpr std::pair<std::string_view, std::string_view> GROUP_FACILITIES[] = {
    {"metal", "금속 가공"}, {"wood", "목재 가공"}, {"cloth", "옷감 가공"}, {"leather", "가죽 가공"}, {"medicine", "약품 가공"}, {"food", "식재료 가공"}};

constexpr std::string_view REGISTER_CAPTION = "가공하기";
constexpr std::string_view QUEUE_BASIS = "current processingQueue children each rendered once by MMML911/912";
constexpr std::string_view RECIPE_ARRAY_BASIS = "current itemRecipeList; unknown other entries preserved";

bool has_event(const json& values) { return flag_is_true(value_of(values, "onclick"), "event_present"); }

// A descriptor the model holds by reference or inline.
json descriptor_of(const ProcessingModel& model, const json& value) {
    if (element_of(value)) return model.values(value);
    return value.is_object() ? value : json::object();
}

// The entries of a list the model holds: the children of the list element a
// value names (how the view model holds every list), each entry's values;
// entries given inline are taken as they are.
std::vector<json> list_entries(const ProcessingModel& model, const json& value) {
    std::vector<json> out;
    if (element_of(value)) {
        for (auto& [id, values] : model.children(value)) out.push_back(std::move(values));
        return out;
    }
    for (const json& entry : array_or_empty(value)) out.push_back(descriptor_of(model, entry));
    return out;
}

json candidates_where(const json& layout, const char* key, const std::string& wanted) {
    json out = json::array();
    for (const json& c : array_or_empty(value_of(layout, "candidates"))) {
        if (text_is(c, key, wanted)) out.push_back(c);
    }
    return out;
}

// "Lv 3", "lv.3" or "레벨 3" (any letter case, blanks around): the level, else nothing.
std::optional<std::int64_t> level_of(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    std::string lower = text.substr(begin, end - begin);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t at = std::string::npos;
    for (const std::string_view prefix : {std::string_view("레벨"), std::string_view("lv."), std::string_view("lv")}) {
        if (lower.compare(0, prefix.size(), prefix) == 0) {
            at = prefix.size();
            break;
        }
    }
    if (at == std::string::npos) return std::nullopt;
    while (at < lower.size() && blank(lower[at])) ++at;
    if (at == lower.size()) return std::nullopt;
    std::int64_t level = 0;
    for (; at < lower.size(); ++at) {
        if (lower[at] < '0' || lower[at] > '9' || level > 1'000'000) return std::nullopt;
        level = level * 10 + (lower[at] - '0');
    }
    return level;
}

}  // namespace

std::string_view group_facility_name(std::string_view group) {
    for (const auto& [g, name] : GROUP_FACILITIES) {
        if (g == group) return name;
    }
    return {};
}

namespace {

// What the current screen asks to press: its stage, the input's role,
// the caption, the model descriptor and the layout candidates that may hold it.
struct ProcessingTarget {
    std::string stage, role, caption;
    json descriptor;
    json wanted = json::array();
};

// The recipe detail of the intended recipe: its register button.
ProcessingTarget detail_target(const std::filesystem::path& data_root, json& scene, const json& detail, const json& current,
                               const std::string& route) {
    ProcessingTarget t;
    json& input_missing = scene["input_missing"];
    const json bound = recipe_binding_for_selected_id(data_root, value_of(detail, "altering_sheet_id"), value_of(current, "metadata_sha256"));
    if (!text_is(bound, "route_id", route)) throw MapReadPending("current_selected_processing_recipe_differs_from_intent");
    const ProcessingModel model(detail);
    t.descriptor = descriptor_of(model, value_of(model.body(), "confirmButton"));
    const bool enabled = text_is(t.descriptor, "text", REGISTER_CAPTION) && value_of(t.descriptor, "disabled") == false && has_event(t.descriptor);
    if (!enabled) add_reason(input_missing, "current_local_register_descriptor_enabled");
    t.stage = "recipe_detail";
    t.role = "processing.register";
    t.caption = text_field(t.descriptor, "text").value_or("");
    for (json c : candidates_where(value_of(detail, "layout"), "name", "Area_ButtonCTA")) {
        if (c["rect_ui"].is_array() && c["rect_ui"].size() == 4) {
            c["rect_ui"][0] = c["rect_ui"][0].get<double>() + 72;
            c["rect_ui"][2] = c["rect_ui"][2].get<double>() - 72;
        }
        t.wanted.push_back(std::move(c));
    }
    scene["local_detail"] = true;
    scene["register_enabled"] = enabled;
    scene["exact_recipe_confirmed"] = true;
    scene["selected_altering_sheet_id"] = value_of(detail, "altering_sheet_id");
    scene["production_amount"] = value_of(detail, "production_amount");
    scene["register_descriptor"] = t.descriptor;
    return t;
}

// A remote facility's travel button.
ProcessingTarget travel_target(json& scene, const json& facility, const json& facility_body) {
    ProcessingTarget t;
    const ProcessingModel model(facility);
    t.descriptor = descriptor_of(model, value_of(facility_body, "moveToFacilityButton"));
    if (!has_event(t.descriptor) || !flag_is_true(t.descriptor, "isActive")) throw MapReadPending("current_facility_travel_enabled");
    t.stage = "remote_facility";
    t.role = "processing.facility.travel";
    t.caption = text_field(t.descriptor, "text").value_or("");
    t.wanted = candidates_where(value_of(facility, "layout"), "tag", "t-UpgradeButton");
    scene["remote"] = true;
    return t;
}

// The local facility: its collect button when a collection is due, else
// the intended recipe's one row in its list.
ProcessingTarget facility_target(json& scene, const json& facility, const json& facility_body, const json& snapshot, const json& intent,
                                 const json& bindings, const std::string& route) {
    ProcessingTarget t;
    const ProcessingModel model(facility);
    const std::string phase = text_field(value_of(processing_prior_pending(snapshot), "planner_receipt"), "phase").value_or("");
    const json& get_all = value_of(facility_body, "isGetAll");
    if (phase == "alter.recipe_detail" || (phase == "alter.collect" && get_all != false)) {
        t.descriptor = descriptor_of(model, value_of(facility_body, "getAllButton"));
        const bool enabled = get_all == true && has_event(t.descriptor);
        // Right after the registration the local facility stands at its
        // collection while the work runs: its facts are read, its collect
        // waits until a finished work enables it.
        const bool running = phase == "alter.recipe_detail" && get_all == false;
        if (value_of(facility_body, "isMoveToFacilityVisible") != false || (!enabled && !running)) {
            throw MapReadPending("current_local_collect_descriptor_enabled");
        }
        if (!enabled) add_reason(scene["input_missing"], "current_local_collect_descriptor_enabled");
        t.stage = "collect";
        t.role = "processing.collect_all";
        t.caption = text_field(t.descriptor, "text").value_or("");
        t.wanted = candidates_where(value_of(facility, "layout"), "name", "progressBtn");
        scene["facility_ready"] = enabled;
        scene["collect_enabled"] = enabled;
    } else {
        const std::string group = text_field(intent, "group").value_or("");
        json ordered = json::array(), captions = json::object();
        std::optional<std::size_t> match;
        int matches = 0;
        const auto rows = model.children(value_of(facility_body, "itemRecipeList"));
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const json& values = rows[index].second;
            const std::string name = text_field(descriptor_of(model, value_of(values, "itemData")), "displayName").value_or("");
            if (!name.empty()) captions[std::to_string(index)] = name;
            std::vector<const json*> choices;
            for (const json& b : array_or_empty(value_of(bindings, "bindings"))) {
                if (text_is(b, "group", group) && !name.empty() && text_is(value_of(b, "current"), "display_name", name)) choices.push_back(&b);
            }
            if (choices.size() > 1 && value_of(values, "requiredFacilityLevelText").is_string()) {
                if (const auto level = level_of(values["requiredFacilityLevelText"].get<std::string>())) {
                    std::erase_if(choices, [&](const json* b) {
                        return base::integer_value(value_of(value_of(*b, "current"), "required_facility_level")) != level;
                    });
                }
            }
            ordered.push_back(choices.size() == 1 ? value_of(*choices[0], "route_id") : json());
            if (choices.size() == 1 && text_is(*choices[0], "route_id", route)) {
                if (!flag_is_true(values, "isFacilityLevelValid") || !flag_is_true(values, "isSkillLevelValid") || !has_event(values)) {
                    throw MapReadPending("current_recipe_selection_requirement");
                }
                match = index;
                ++matches;
            }
        }
        if (matches != 1) throw MapReadPending("current_recipe_array_exact_identity");
        t.stage = "recipe_list";
        t.role = "processing.recipe." + route;
        t.descriptor = rows[*match].second;
        t.caption = captions.value(std::to_string(*match), "");
        t.wanted = candidates_where(value_of(facility, "layout"), "tag", "__placeholder");
        json named = json::array();
        for (const json& c : t.wanted) {
            if (text_is(c, "name", std::to_string(*match))) named.push_back(c);
        }
        t.wanted = std::move(named);
        scene["ordered_ids"] = std::move(ordered);
        scene["selected_array_index"] = *match;
        scene["recipe_row_captions"] = std::move(captions);
        scene["recipe_array_basis"] = RECIPE_ARRAY_BASIS;
    }
    return t;
}

// The crafting hub: its Altering tab, else the intended group's facility.
ProcessingTarget hub_target(const json& hub, const json& intent) {
    ProcessingTarget t;
    const ProcessingModel model(hub);
    const json top = descriptor_of(model, value_of(model.body(), "topCategoryGroup"));
    if (!text_is(top, "currentButton", "Altering")) {
        int found = 0;
        for (const json& button : list_entries(model, value_of(top, "buttons"))) {
            if (text_is(button, "name", "Altering") && has_event(button)) {
                t.descriptor = button;
                ++found;
            }
        }
        if (found != 1) throw MapReadPending("current_altering_tab_descriptor");
        t.stage = "hub_tabs";
        t.role = "processing.tab.Altering";
        t.caption = text_field(t.descriptor, "displayText").value_or("");
        t.wanted = candidates_where(value_of(hub, "layout"), "tag", "t-ButtonPreset_MainTab");
    } else {
        const std::string group = text_field(intent, "group").value_or("");
        const std::string_view name = group_facility_name(group);
        int found = 0;
        const json tab = descriptor_of(model, value_of(model.body(), "alteringTabData"));
        for (const json& entry : list_entries(model, value_of(tab, "facilities"))) {
            if (!name.empty() && text_is(entry, "displayName", name) && has_event(entry)) {
                t.descriptor = entry;
                ++found;
            }
        }
        if (found != 1) throw MapReadPending("current_exact_facility_descriptor");
        t.stage = "facility_list";
        t.role = "processing.facility." + group;
        t.caption = std::string(name);
        t.wanted = candidates_where(value_of(hub, "layout"), "tag", "t-FacilitySlot");
    }
    return t;
}

}  // namespace

json resolve_processing_current_scene(const std::filesystem::path& data_root, const json& current, const json& node, const json& snapshot,
                                      const json& frame, const json& candidates, const ProcessingInputBinder& bind, base::Clock& clock) {
    if (!bind) throw ValueRefusal("processing_input_binder_required");
    const json intent = processing_intent(data_root, node, snapshot, candidates, clock);
    const json owner = processing_owner(snapshot, frame, clock);
    const json& sources = processing_current_sources(data_root);
    const json& bindings = processing_recipe_bindings(data_root);

    json materials = json::array();
    for (const json& m : array_or_empty(value_of(value_of(intent, "current"), "materials"))) {
        materials.push_back({{"name", value_of(m, "name")}, {"required", value_of(m, "required")}});
    }
    json refs = value_of(sources, "source_refs").is_array() ? sources["source_refs"] : json::array();
    for (const json& r : array_or_empty(value_of(bindings, "source_refs"))) refs.push_back(r);
    json scene = {{"source", value_of(current, "source")},
                  {"observed_at", value_of(current, "observed_at")},
                  {"session_id", value_of(snapshot, "session_id")},
                  {"character_id", value_of(snapshot, "character_id")},
                  {"typed_current", current},
                  {"frame_id", is_present(frame, "frame_id") ? frame["frame_id"] : value_of(frame, "observation_id")},
                  {"owner_proof", owner},
                  {"input_epoch", value_of(owner, "epoch")},
                  {"recipe_id", value_of(intent, "route_id")},
                  {"facility_id", value_of(intent, "group")},
                  {"recipe_intent_bound", true},
                  {"exact_recipe_confirmed", false},
                  {"recipe_definition", intent},
                  {"current_materials", std::move(materials)},
                  {"recipe_source_refs", std::move(refs)},
                  {"confirmed", false},
                  {"source_bound", false},
                  {"input_target_ready", false},
                  {"native_target", false},
                  {"current_target", nullptr},
                  {"missing", value_of(current, "missing").is_array() ? current["missing"] : json::array()},
                  {"input_missing", json::array()},
                  {"slot_missing", json::array()},
                  {"game_inputs", 0},
                  {"live_verified", false}};
    json& input_missing = scene["input_missing"];
    if (!flag_is_true(current, "stable") || value_of(current, "mmml_revision_sha256") != value_of(sources, "mmml_revision_sha256")) {
        throw MapReadPending("current_processing_mmml_revision_and_stable_model");
    }
    if (value_of(current, "table_revision_sha256") != value_of(bindings, "client_revision_sha256")) {
        throw MapReadPending("current_processing_client_sheet_revision");
    }
    const json& layout = value_of(snapshot, "layout");
    if (!is_present(layout, "viewport") || !is_present(layout, "safe_rect")) add_reason(input_missing, "current_processing_viewport_and_safe_area");
    for (const char* key : {"viewport", "safe_rect", "orientation", "canvas_scale"}) scene[key] = value_of(layout, key);

    const json* detail = panel_of(current, DETAIL_PANEL);
    const json* facility = panel_of(current, FACILITY_PANEL);
    const json* hub = panel_of(current, HUB_PANEL);
    const json* panel = detail != nullptr ? detail : facility != nullptr ? facility : hub;
    if (panel == nullptr) throw MapReadPending("current_processing_panel");
    if (!layout_fits_viewport(value_of(*panel, "layout"), value_of(layout, "viewport"))) {
        add_reason(input_missing, "current_processing_mmml_viewport_matches_window");
    }
    for (const json& r : array_or_empty(value_of(*panel, "layout_missing"))) add_reason(input_missing, value_text(r));

    json facility_body;
    if (facility != nullptr) {
        const ProcessingModel model(*facility);
        facility_body = model.body();
        scene["facility_name"] = value_of(facility_body, "currentFacilityName");
        const auto slots = model.children(value_of(facility_body, "processingQueue"));
        const std::size_t rings = candidates_where(value_of(*facility, "layout"), "tag", "t-ProgressRing").size();
        if (slots.empty() || slots.size() > 7 || slots.size() != rings) {
            add_reason(scene["slot_missing"], "current_generated_processing_queue_and_rendered_rings");
        } else {
            scene["queue_count"] = slots.size();
            scene["queue_capacity_basis"] = QUEUE_BASIS;
        }
        scene["move_visible"] = value_of(facility_body, "isMoveToFacilityVisible");
        scene["upgrade_visible"] = value_of(facility_body, "isUpgradeVisible");
    }

    const std::string route = text_field(intent, "route_id").value_or("");
    const ProcessingTarget target = detail != nullptr ? detail_target(data_root, scene, *detail, current, route)
                                    : facility != nullptr && flag_is_true(facility_body, "isMoveToFacilityVisible")
                                        ? travel_target(scene, *facility, facility_body)
                                    : facility != nullptr ? facility_target(scene, *facility, facility_body, snapshot, intent, bindings, route)
                                                          : hub_target(*hub, intent);
    const bool facts = scene["missing"].empty();
    scene["stage"] = target.stage;
    scene["source_bound"] = true;
    scene["settled"] = true;
    scene["confirmed"] = facts;
    scene["facts_confirmed"] = facts;
    scene["current_action_descriptor"] = target.descriptor;
    if (!input_missing.empty()) return scene;
    try {
        // The scene stays whole for the reason the binding may answer with.
        return std::move(*bind(ScreenScene{scene}, *panel, target.wanted, target.caption, target.role, target.stage).record);
    } catch (const std::exception& e) {
        add_reason(scene["input_missing"], e.what());
        return scene;
    }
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
    if (!candidates_) throw ValueRefusal("processing_supply_candidates_required");
}

namespace {

// The candidate's recipe by its official name: bound to the one current
// row of that name whose output per work matches; its name either way.
std::string bind_official_recipe(json& record, json& missing, const json& recipe, const json& scene, const json& recipes) {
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
    return official;
}

// The facility's slots and the works in it: the free slot, the recipe's
// own works and the baseline a registration is counted from.
void bind_facility_works(json& record, json& missing, const json& recipe, const json& scene, const json& works, const json& metadata,
                         const std::string& official, const std::string& stage) {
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
    json baseline = value_of(metadata, "get_altering_works");
    baseline["multiset"] = record["work_multiset"];
    baseline["recipe_name"] = official;
    baseline["facility_name"] = value_of(scene, "facility_name");
    baseline["same_recipe_count"] = recipe_works.size();
    baseline["basis"] = BASELINE_BASIS;
    record["registration_baseline"] = std::move(baseline);
}

// The recipe's materials against a fresh inventory (null: none), each
// observed, with what falls short.
void observe_materials(json& record, const json& candidate, const json* inventory, const std::string& stage) {
    if (inventory == nullptr) {
        record["materials_confirmed"] = false;
        return;
    }
    const json& recipe = value_of(candidate, "recipe");
    json observations = json::array(), shortages = json::array();
    bool covered = true;
    for (const json& requirement : array_or_empty(value_of(recipe, "materials"))) {
        json seen = observe_material(requirement, *inventory, value_of(candidate, "source_refs"));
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
}

}  // namespace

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
        scene = std::move(*scene_reader_(node, snapshot, image, frame).record);
        if (!scene.is_object()) scene = json::object();
    }
    for (const json& reason : array_or_empty(value_of(scene, "missing"))) {
        if (reason.is_string()) add_reason(missing, reason.get<std::string>());
    }

    json matching = json::array();
    const std::vector<json> candidates = candidates_(node, snapshot);
    for (const json& row : candidates) {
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

    // The record is the scene with the joins' members: the scene's own
    // members the joins below read are never rewritten before they are read.
    json record = std::move(scene);
    const json& seen = record;
    if (!has_text(record, "source")) record["source"] = UNAVAILABLE_SOURCE;
    record["session_id"] = value_of(snapshot, "session_id");
    record["character_id"] = value_of(snapshot, "character_id");
    if (!record.contains("observed_at")) record["observed_at"] = nullptr;
    record["confirmed"] = false;
    record["works_observation"] = metadata["get_altering_works"];
    record["works"] = works;
    record["work_multiset"] = multiset(works);
    record["stable_work_ids_available"] = false;
    record["recipe_read"] = metadata["get_alterable_items"];
    record["activity_read"] = metadata["get_activity"];
    // The bag itself, which a collection's output is counted on; its read's
    // metadata when the bag could not be read whole.
    record["inventory_observation"] = inventory.is_object() ? inventory : metadata["get_items"];

    if (matching.size() == 1) {
        const json& candidate = matching[0];
        const json& recipe = value_of(candidate, "recipe");
        const std::string official = bind_official_recipe(record, missing, recipe, seen, recipes);

        bind_facility_works(record, missing, recipe, seen, works, metadata, official, stage);

        observe_materials(record, candidate, !inventory.is_null() && evidence::fresh(inventory, snapshot, clock_) ? &inventory : nullptr, stage);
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
