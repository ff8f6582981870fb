#include "torvek2/planners/native_processing.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "mini_torvek/layout/source_list_layouts.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/ui_effects.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/processing_completion.hpp"

namespace torvek2::native_processing {
namespace {

using json = nlohmann::json;

[[noreturn]] void processing_refuse(std::string reason) { throw ValueRefusal(reason); }

json processing_names(std::initializer_list<std::string_view> list) {
    json out = json::array();
    for (const auto name : list) out.push_back(name);
    return out;
}

// A finite number of `record`, else the reason.
double processing_number(const json& record, std::string_view key, std::string_view reason) {
    const json& v = value_of(record, key);
    if (!v.is_number() || v.is_boolean()) processing_refuse(std::string(reason));
    const double d = v.get<double>();
    if (!std::isfinite(d)) processing_refuse(std::string(reason));
    return d;
}

struct ProcessingBox {
    double left, top, width, height;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
    bool positive() const { return width > 0 && height > 0; }
    bool inside(const ProcessingBox& outer) const {
        return left >= outer.left && top >= outer.top && right() <= outer.right() && bottom() <= outer.bottom();
    }
};

// A record {x, y, width, height}, or the snapshot layout's [x, y, width,
// height], as a box, else the reason.
ProcessingBox processing_box(const json& record, std::string_view reason) {
    if (record.is_array()) {
        const auto edges = four_numbers(record);
        if (!edges) processing_refuse(std::string(reason));
        return {(*edges)[0], (*edges)[1], (*edges)[2], (*edges)[3]};
    }
    if (!record.is_object()) processing_refuse(std::string(reason));
    return {processing_number(record, "x", reason), processing_number(record, "y", reason),
            processing_number(record, "width", reason), processing_number(record, "height", reason)};
}

std::optional<std::int64_t> processing_whole(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::abs(d) < 9e15) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

json processing_click(std::string role, const ProcessingBox& box) {
    return {{"kind", "click"},
            {"role", std::move(role)},
            {"point", json::array({box.left + box.width / 2, box.top + box.height / 2})},
            {"source_rect", json::array({box.left, box.top, box.right(), box.bottom()})},
            {"geometry_source", GEOMETRY_SOURCE},
            {"game_tested", false}};
}

json native_target(std::string_view stage, const json& state, const json& target) {
    if (!flag_is_true(state, "confirmed") || !flag_is_true(state, "source_bound")) {
        processing_refuse("current_native_processing_source_required");
    }
    if (stage == "field" && text_is(target, "kind", "key") && text_is(target, "key", "K")) return target;
    static const std::set<std::string, std::less<>> kinds = {"click", "scroll", "pointer_probe", "pointer_click", "pointer_scroll"};
    const std::string kind = text_field(target, "kind").value_or("");
    if (!flag_is_true(state, "settled") || !kinds.contains(kind)) processing_refuse("current_native_processing_target_unsettled");
    const auto edges = four_numbers(value_of(target, "source_rect"));
    if (!edges) processing_refuse("current_native_processing_bounds_required");
    const ProcessingBox box{(*edges)[0], (*edges)[1], (*edges)[2] - (*edges)[0], (*edges)[3] - (*edges)[1]};
    const ProcessingBox safe = processing_box(value_of(state, "safe_rect"), "current_native_processing_target_clipped");
    if (!box.positive() || !box.inside(safe)) processing_refuse("current_native_processing_target_clipped");
    return target;
}

ProcessingBox recipe_list_box(const json& state, double s) {
    if (!text_is(state, "family", "FacilityUI911/RecipeItem906")) processing_refuse("current_recipe_list_family");
    const json& ids = value_of(state, "ordered_ids");
    const json& recipe = value_of(state, "recipe_id");
    if (!ids.is_array() || ids.empty()) processing_refuse("current_exact_recipe_array");
    std::optional<std::int64_t> index;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (ids[j] == ids[i]) processing_refuse("current_exact_recipe_array");
        }
        if (ids[i] == recipe && !recipe.is_null()) index = static_cast<std::int64_t>(i);
    }
    if (!index) processing_refuse("current_exact_recipe_array");
    const auto columns = processing_whole(value_of(state, "current_flow_columns"));
    if (!columns || *columns < 1) processing_refuse("observed_flow_columns");
    const ProcessingBox parent = processing_box(value_of(state, "parent_rect"), "current_parent_rect");
    // The grid's padding is either taken from the wrap width or not: both
    // forms are the source's, any other column count is not.
    bool agrees = false;
    for (const double inset : {0.0, 40.0}) {
        try {
            agrees = agrees || mini_torvek::recipe_card_columns(parent.width - inset * s, s) == *columns;
        } catch (const mini_torvek::LayoutError&) {
        }
    }
    if (!agrees) processing_refuse("current_columns_disagree_with_source");
    const double scroll_x = processing_number(state, "scroll_x", "current_recipe_list_scroll");
    const double scroll_y = processing_number(state, "scroll_y", "current_recipe_list_scroll");
    const mini_torvek::Rect card = mini_torvek::recipe_card_rect(mini_torvek::Rect(parent.left, parent.top, parent.width, parent.height),
                                                                 s, *index, *columns, scroll_x, scroll_y);
    const ProcessingBox box{card.left(), card.top(), card.width(), card.height()};
    if (!box.inside(parent)) processing_refuse("recipe_card_clipped_requires_current_scroll");
    return box;
}

ProcessingBox recipe_detail_box(const json& state, double s, const ProcessingBox& safe, bool landscape) {
    if (!text_is(state, "family", "AlteringPanelUI889") || !flag_is_true(state, "local_detail") ||
        !flag_is_true(state, "register_enabled")) {
        processing_refuse("current_local_altering_panel_889");
    }
    const double bottom = processing_number(state, "content_bottom", "current_content_bottom_and_scroll");
    const double scroll_y = processing_number(state, "scroll_y", "current_content_bottom_and_scroll");
    if (scroll_y < 0) processing_refuse("current_content_bottom_and_scroll");
    const double panel_left = landscape ? safe.right() - 752 * s : safe.left + safe.width / 2 - 360 * s;
    return {panel_left + 120 * s, bottom - 80 * s - scroll_y, 552 * s, 80 * s};
}

ProcessingBox remote_facility_box(const json& state, double s, const ProcessingBox& safe, bool landscape) {
    if (!text_is(state, "family", "FacilityUI911/FacilityMainButton908") || !flag_is_true(state, "remote") ||
        !flag_is_true(state, "move_visible")) {
        processing_refuse("current_remote_facility_911_908");
    }
    const json& upgrade = value_of(state, "upgrade_visible");
    if (!flag_is_true(state, "source_default_flow_origin_confirmed") || !upgrade.is_boolean()) {
        processing_refuse("current_source_flow_origin_and_upgrade_branch");
    }
    double left = safe.left + (landscape ? 96 : 32) * s;
    const double flow = landscape ? 490 * s : safe.width - 302 * s;
    const double min_width = 180 * s, max_width = 280 * s, gap = 12 * s;
    double shrink = 1, width = min_width;
    if (upgrade.get<bool>()) {
        if (flow <= 0) processing_refuse("nonpositive_button_flow_width");
        shrink = std::min(1.0, flow / (2 * max_width + gap));
        const double adjusted = left + (max_width + gap) * std::min(1.0, flow / (max_width + gap + min_width));
        width = left + std::min(flow, 2 * min_width + gap) - adjusted;
        left = adjusted;
    }
    // The button's top is known only within a band; click where every
    // possible position overlaps.
    const double base = landscape ? 120 : 158;
    const double earliest = safe.top + (base + 110) * s;
    const double latest = safe.top + (base + 124) * s;
    return {left, latest, width, earliest + 48 * s * shrink - latest};
}

ProcessingBox collect_box(const json& state, double s, const ProcessingBox& safe, const ProcessingBox& viewport, bool landscape) {
    if (!landscape || !text_is(state, "family", "FacilityUI911/ProgressRing912")) {
        processing_refuse("current_landscape_facility_queue_family");
    }
    if (!flag_is_true(state, "facility_ready") || !flag_is_true(state, "collect_enabled") || !flag_is_true(state, "full_safe_area")) {
        processing_refuse("current_owned_local_collect_enabled");
    }
    if (safe.left != 0 || safe.right() != viewport.width || safe.bottom() != viewport.height) {
        processing_refuse("collect_source_requires_unchanged_screen_left_right_bottom");
    }
    const auto queue = processing_whole(value_of(state, "queue_count"));
    if (!queue || *queue < 1 || *queue > 7) processing_refuse("current_generated_slot_capacity_not_work_count");
    const double rows = static_cast<double>((*queue + 3) / 4);
    const double holder = (62 + rows * 100 + (rows - 1) * 10) * s;
    return {96 * s, viewport.height - 45 * s - holder, 120 * s, 46 * s};
}

json computed_target(std::string_view stage, const json& state) {
    const json& scale = value_of(state, "canvas_scale");
    if (!scale.is_number() || scale.is_boolean() || !std::isfinite(scale.get<double>()) || !(scale.get<double>() > 0)) {
        processing_refuse("current_canvas_scale");
    }
    const double s = scale.get<double>();
    const ProcessingBox safe = processing_box(value_of(state, "safe_rect"), "current_safe_rect");
    const json& vp = value_of(state, "viewport");
    const ProcessingBox viewport{0, 0, processing_number(vp, "width", "current_safe_rect"), processing_number(vp, "height", "current_safe_rect")};
    if (!safe.inside(viewport)) processing_refuse("current_safe_rect");
    if (!flag_is_true(state, "source_bound") || !flag_is_true(state, "settled")) {
        processing_refuse("current_source_parent_and_settled_state");
    }
    const std::string orientation = text_field(state, "orientation").value_or("");
    if (orientation != "landscape" && orientation != "portrait") processing_refuse("current_orientation");
    const bool landscape = orientation == "landscape";
    ProcessingBox box{};
    std::string role;
    if (stage == "recipe_list") {
        box = recipe_list_box(state, s);
        role = "processing.recipe." + value_text(value_of(state, "recipe_id"));
    } else if (stage == "recipe_detail") {
        box = recipe_detail_box(state, s, safe, landscape);
        role = "processing.register";
    } else if (stage == "remote_facility") {
        box = remote_facility_box(state, s, safe, landscape);
        role = "processing.facility.travel";
    } else if (stage == "collect") {
        box = collect_box(state, s, safe, viewport, landscape);
        role = "processing.collect_all";
    } else {
        processing_refuse("processing_stage_requires_additional_source_binding:" + std::string(stage));
    }
    if (!box.positive() || !box.inside(safe)) processing_refuse("processing_target_not_fully_visible");
    return processing_click(std::move(role), box);
}

// ---- the planner ----

bool processing_empty(const json& v) { return v.is_null() || (v.is_structured() && v.empty()); }

// The operations file's geometry sources, read on every call as the supply
// candidates are.
json processing_geometry_sources(const std::filesystem::path& data_root) {
    const std::filesystem::path path = data_root / OPERATIONS_DATA_FILE;
    if (!std::filesystem::exists(path)) return json::array();
    try {
        return value_of(base::parse_strict(base::read_file(path)), "processing_geometry_sources");
    } catch (const base::JsonError& e) {
        throw ValueRefusal(std::string(OPERATIONS_DATA_INVALID) + ":" + path.string() + ": " + e.what());
    }
}

bool processing_fresh(const json& record, const json& snapshot, base::Clock& clock) { return evidence::fresh(record, snapshot, clock); }

const std::map<std::string, std::vector<std::string>, std::less<>>& successor_table() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"alter.field", {"hub_tabs", "facility_list"}},
        {"alter.hub_tabs", {"facility_list"}},
        {"alter.facility_list", {"recipe_list", "recipe_scroll", "remote_facility"}},
        {"alter.recipe_list", {"recipe_detail"}},
        {"alter.remote_facility", {"recipe_list", "recipe_scroll"}},
        {"alter.recipe_scroll", {"recipe_scroll", "recipe_list"}},
        {"alter.collection_received", {"recipe_list", "recipe_scroll", "facility_list"}},
    };
    return table;
}

struct AlterPlan {
    const std::filesystem::path& data_root;
    const json& node;
    const json& snapshot;
    // The snapshot's sections when the executor accepted it (null otherwise).
    const SnapshotSections* sections;
    const json& receipt;
    base::Clock& clock;
    json wait(std::string_view reason, const json& missing, const json& extra = json::object()) const {
        return waiting_result(node, reason, missing, receipt, extra);
    }
};

// Step 4: the owned registration's effect on the works read.
std::optional<json> registration_effect(const AlterPlan& p, const json& scene, const std::string& stage) {
    const json& child = value_of(p.receipt, "child_receipt");
    const json& baseline = value_of(child, "registration_baseline");
    const json required = processing_names({"exact_work_multiset_increased_by_one", "no_existing_same_recipe_work", "same_input_owner_epoch"});
    processing_completion::WorkCounts before, after;
    try {
        before = processing_completion::work_counts(value_of(baseline, "multiset"));
        after = processing_completion::work_counts(value_of(scene, "work_multiset"));
    } catch (const std::invalid_argument&) {
        return p.wait("owned_processing_work_receipt_required", required);
    }
    const json& epoch = value_of(scene, "input_epoch");
    const bool owner_same = !epoch.is_null() && epoch == value_of(child, "input_epoch");
    const json& works = value_of(scene, "works_observation");
    const bool newer = processing_fresh(works, p.snapshot, p.clock) && processing_completion::detail::observed_after(works, p.receipt);
    const bool zero_same = value_of(baseline, "same_recipe_count") == 0;
    if (newer && zero_same && owner_same && before == after) {
        return p.wait("owned_processing_work_receipt_pending", processing_names({"current_work_row_after_owned_registration"}));
    }
    const std::pair<std::string, std::string> exact{text_field(baseline, "recipe_name").value_or(""),
                                                    text_field(baseline, "facility_name").value_or("")};
    bool exactly_one = true;
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto& [k, v] : before) keys.insert(k);
    for (const auto& [k, v] : after) keys.insert(k);
    for (const auto& k : keys) {
        const std::int64_t b = before.contains(k) ? before.at(k) : 0;
        const std::int64_t a = after.contains(k) ? after.at(k) : 0;
        if (a - b != (k == exact ? 1 : 0)) exactly_one = false;
    }
    if (!keys.contains(exact)) exactly_one = false;
    if (!newer || !zero_same || !owner_same || !exactly_one) return p.wait("owned_processing_work_receipt_required", required);
    std::vector<json> own;
    for (const json& row : array_or_empty(value_of(scene, "current_recipe_works"))) {
        if (text_is(row, "name", exact.first) && text_is(row, "facility", exact.second)) own.push_back(row);
    }
    if (own.size() != 1 || !flag_is_true(own.front(), "complete")) {
        return p.wait("owned_processing_work_in_progress", processing_names({"current_work_completion"}));
    }
    std::vector<json> complete;
    for (const json& row : array_or_empty(value_of(scene, "current_facility_works"))) {
        if (flag_is_true(row, "complete")) complete.push_back(row);
    }
    if (stage != "collect" || complete.size() != 1 || !text_is(complete.front(), "name", exact.first) ||
        !text_is(complete.front(), "facility", exact.second)) {
        return p.wait("owned_processing_collection_scope_unconfirmed",
                      processing_names({"collect_all_contains_only_owned_completed_work", "source_collect_target"}));
    }
    return std::nullopt;
}

// Step 8: whether the bag covers the recipe now, with other goals' items
// left alone.
std::optional<json> registration_materials(const AlterPlan& p, const json& scene, const json& candidate) {
    if (!flag_is_true(scene, "exact_recipe_confirmed")) {
        return p.wait("current_recipe_detail_identity_unconfirmed", processing_names({"current_exact_typed_recipe_detail"}));
    }
    if (!flag_is_true(scene, "materials_confirmed") || !flag_is_true(scene, "free_slot_confirmed")) {
        return p.wait(W_MATERIAL_OR_SLOT, processing_names({"fresh_exact_unlocked_unreserved_materials", "current_free_work_slot"}));
    }
    // Unknown counts as using storage: such a recipe is never registered.
    if (value_of(scene, "uses_storage") != false) {
        return p.wait("processing_storage_cost_branch_unbound", processing_names({"explicit_bag_only_material_binding"}));
    }
    const json& baseline = value_of(scene, "registration_baseline");
    if (!processing_fresh(baseline, p.snapshot, p.clock) || !value_of(baseline, "multiset").is_array() ||
        value_of(baseline, "same_recipe_count") != 0 || value_of(scene, "input_epoch").is_null()) {
        return p.wait("processing_work_baseline_unavailable",
                      processing_names({"current_work_multiset_before_registration", "no_existing_same_recipe_work", "current_input_epoch"}));
    }
    const json& materials = value_of(value_of(candidate, "recipe"), "materials");
    if (!value_of(scene, "current_materials").is_array() || value_of(scene, "current_materials") != materials) {
        return p.wait("current_recipe_materials_changed", processing_names({"current_recipe_material_definition_agreement"}));
    }
    const json& inventory = value_of(p.snapshot, "inventory");
    if (!processing_fresh(inventory, p.snapshot, p.clock) || !text_is(inventory, "source", "get_items") ||
        !flag_is_true(inventory, "complete")) {
        return p.wait("processing_material_inventory_unavailable", processing_names({"fresh_get_items_complete_bag"}));
    }
    const bool reservations = p.sections ? !p.sections->goal_reservations.empty() || !p.sections->goal_reservation_gaps.empty()
                                         : !processing_empty(value_of(p.snapshot, "goal_reservations")) ||
                                               !processing_empty(value_of(p.snapshot, "goal_reservation_gaps"));
    for (const json& material : array_or_empty(materials)) {
        const std::string name = text_field(material, "name").value_or("");
        std::set<std::string> categories;
        std::int64_t available = 0;
        bool rows = false, protection_known = true;
        for (const json& row : array_or_empty(value_of(inventory, "items"))) {
            const json& row_scope = value_of(row, "scope");
            if (!text_is(row, "name", name) || !(row_scope.is_null() || row_scope == "bag")) continue;
            rows = true;
            categories.insert(value_text(value_of(row, "category")));
            const json& quantity = value_of(row, "quantity");
            // The bag rows' own protection fields (reserved may be absent).
            const json& locked = value_of(row, "locked_quantity");
            const json& reserved = is_present(row, "reserved_quantity") ? row["reserved_quantity"] : json(0);
            if (!quantity.is_number_integer() || !locked.is_number_integer() || !reserved.is_number_integer()) {
                protection_known = false;
                continue;
            }
            const std::int64_t q = quantity.get<std::int64_t>(), l = locked.get<std::int64_t>(), r = reserved.get<std::int64_t>();
            if (q < 0 || l < 0 || r < 0 || l + r > q) {
                protection_known = false;
                continue;
            }
            available += q - l - r;
        }
        if (!rows || categories.size() != 1 || categories.begin()->empty() || categories.contains("null")) {
            return p.wait("processing_material_identity_unresolved", json::array({"exact_category:" + name}));
        }
        if (!protection_known) return p.wait("processing_material_protection_unknown", json::array({"lock_and_reserve:" + name}));
        const std::int64_t required = value_of(material, "required").is_number_integer() ? material["required"].get<std::int64_t>() : 0;
        if (available < required) return p.wait(W_SHORTAGE, json::array({"unlocked_unreserved_material:" + name}));
        if (!reservations) continue;
        std::vector<const json*> bound;
        for (const json& binding : array_or_empty(value_of(processing::processing_recipe_bindings(p.data_root), "bindings"))) {
            if (value_of(binding, "route_id") != value_of(candidate, "route_id")) continue;
            for (const json& m : array_or_empty(value_of(value_of(binding, "current"), "materials"))) {
                if (text_is(m, "name", name) && value_of(m, "required") == value_of(material, "required")) bound.push_back(&m);
            }
        }
        if (bound.size() != 1) {
            return p.wait("processing_material_identity_unresolved", processing_names({"current_source_material_raw_ID"}));
        }
        json commitment;
        try {
            const json item = {{"name", name}, {"item_id", value_of(*bound.front(), "raw_id")}, {"table_domain", "ConsumableSheet"}};
            commitment = p.sections ? goal_commitment_from_sections(*p.sections, p.snapshot, item, value_of(p.node, "id"), p.clock)
                                    : goal_commitment_for_item(p.snapshot, item, value_of(p.node, "id"), p.clock);
        } catch (const std::invalid_argument& e) {
            return p.wait("processing_material_protection_unknown", json::array({e.what()}));
        }
        const json& committed = value_of(commitment, "required_quantity");
        const std::int64_t held = committed.is_number_integer() ? committed.get<std::int64_t>() : 0;
        if (available - held < required) {
            return p.wait(std::string(W_RESERVED_SHORTAGE) + name, processing_names({"current_other_goal_material_commitment"}));
        }
    }
    return std::nullopt;
}

json plan_alter(const std::filesystem::path& data_root, const json& node, const PlanSnapshot& planned, const json& receipt,
               base::Clock& clock) {
    const json& snapshot = planned.whole;
    const AlterPlan p{data_root, node, snapshot, planned.sections, receipt, clock};
    const std::string phase = text_field(receipt, "phase").value_or("");
    // 1.
    if (phase == processing_completion::PHASE_COLLECT || phase == processing_completion::PHASE_CLEANUP) {
        return processing_completion::plan_processing_completion(data_root, node, snapshot, receipt, json(), clock);
    }
    // 2.
    const json& scene = value_of(snapshot, "native_processing");
    if (!processing_fresh(scene, snapshot, clock) || !flag_is_true(scene, "confirmed")) {
        return p.wait("current_processing_binding_unavailable", processing_names({"current_native_processing"}));
    }
    // 3.
    std::vector<json> matching;
    const json candidates = supply_candidates(data_root, item_identity(node));
    for (const json& row : array_or_empty(candidates)) {
        if (text_is(row, "kind", "native_alter") && !value_of(scene, "recipe_id").is_null() && value_of(row, "route_id") == scene["recipe_id"]) {
            matching.push_back(row);
        }
    }
    if (matching.size() != 1 || !(flag_is_true(scene, "exact_recipe_confirmed") || flag_is_true(scene, "recipe_intent_bound"))) {
        return p.wait("current_recipe_identity_unconfirmed", processing_names({"current_exact_recipe_source_join"}));
    }
    const json& candidate = matching.front();
    if (value_of(candidate, "group") != value_of(scene, "facility_id")) {
        return p.wait("current_recipe_facility_mismatch", processing_names({"same_recipe_facility"}));
    }
    const std::string stage = text_field(scene, "stage").value_or("");
    const bool have_receipt = receipt.is_object();
    // 4.-7.
    if (phase == processing_completion::PHASE_DETAIL) {
        if (auto waiting = registration_effect(p, scene, stage)) return *waiting;
    } else if (stage == "collect") {
        return p.wait(processing_completion::R_REGISTRATION, processing_names({"owned_registration_before_collect_all"}));
    } else if (have_receipt) {
        const auto it = successor_table().find(phase);
        const bool allowed = it != successor_table().end() && std::find(it->second.begin(), it->second.end(), stage) != it->second.end();
        if (!allowed) return p.wait("processing_navigation_effect_pending", processing_names({"current_owned_processing_successor"}));
        if (phase == "alter.recipe_scroll") {
            const json& seen = value_of(scene, "scroll_observation");
            const json& saved = value_of(value_of(value_of(receipt, "child_receipt"), "scroll_observation"), "digest");
            if (!processing_fresh(seen, snapshot, clock) || !saved.is_string() || saved.get_ref<const std::string&>().empty() ||
                value_of(seen, "digest") == saved) {
                return p.wait("processing_scroll_effect_pending", processing_names({"current_scroll_content_changed"}));
            }
        }
    }
    // 8.
    if (stage == "recipe_detail") {
        if (auto waiting = registration_materials(p, scene, candidate)) return *waiting;
    }
    // 9.
    json row;
    try {
        row = processing_target(stage, scene);
    } catch (const std::exception& e) {
        return p.wait("processing_geometry_unavailable", json::array({e.what()}));
    }
    // 10.
    const json geometry = processing_geometry_sources(data_root);
    json sources = json::array();
    for (const json& ref : array_or_empty(value_of(candidate, "source_refs"))) sources.push_back(ref);
    for (const json& ref : array_or_empty(geometry)) sources.push_back(ref);
    for (const json& ref : array_or_empty(value_of(scene, "recipe_source_refs"))) sources.push_back(ref);
    json child = {{"recipe_id", value_of(scene, "recipe_id")},
                  {"registration_baseline", value_of(scene, "registration_baseline")},
                  {"scroll_observation", value_of(scene, "scroll_observation")},
                  {"input_epoch", value_of(scene, "input_epoch")},
                  {"work_identity_kind", "multiset_not_stable_id"}};
    // 11.
    if (text_is(row, "kind", "pointer_probe")) {
        const json& expected = value_of(value_of(scene, "pointer_effect"), "expected_effect");
        if (!expected.is_object() || !text_is(expected, "kind", "ui_state")) {
            return p.wait("processing_pointer_effect_contract_unavailable", json::array());
        }
        child["processing_stage"] = stage;
        child["before_probe_pending"] = processing::processing_pending_record(value_of(snapshot, "pending_input"));
        json result = authored_action(node, snapshot, json::array({row}), sources, "alter.pointer_probe", receipt, child, have_receipt,
                                      value_of(scene, "observed_at"), clock);
        result["next_receipt"]["expected_effect"] = expected;
        result["proposal"]["expected_effect"] = expected;
        return result;
    }
    // 12.
    if (stage == "collect") {
        const json ready = processing_completion::prepare_processing_collection(data_root, node, snapshot, receipt, clock);
        if (!text_is(ready, "status", "ready")) return ready;
        child["collection_baseline"] = ready["collection_baseline"];
        // This read's list is the collection baseline's own: kept there once.
        json& registration = child["registration_baseline"];
        if (registration.is_object() && registration.contains("multiset")) {
            registration["multiset_summary"] = processing_completion::work_list_summary(registration["multiset"]);
            registration.erase("multiset");
        }
    }
    // 13.
    return authored_action(node, snapshot, json::array({row}), sources, "alter." + stage, receipt, child, have_receipt,
                           value_of(scene, "observed_at"), clock);
}

}  // namespace

bool starts_material_supply(std::string_view reason) {
    return reason == W_SHORTAGE || reason == W_MATERIAL_OR_SLOT || reason.substr(0, W_RESERVED_SHORTAGE.size()) == W_RESERVED_SHORTAGE;
}

json processing_target(std::string_view stage, const json& state) {
    if (!flag_is_true(state, "input_target_ready")) {
        std::string names;
        for (const json& name : array_or_empty(value_of(state, "input_missing"))) {
            if (!names.empty()) names += ",";
            names += value_text(name);
        }
        processing_refuse("current_processing_input_target_not_ready:" + names);
    }
    const json& target = value_of(state, "current_target");
    if (flag_is_true(state, "native_target") && target.is_object()) return native_target(stage, state, target);
    return computed_target(stage, state);
}

json plan_native_alter(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    return plan_alter(data_root, node, snapshot, receipt, clock);
}

json processing_probe_resume(const json& node, const PlanSnapshot& planned, const json& receipt, const PlannerHooks& planner,
                             base::Clock& clock) {
    const json& snapshot = planned.whole;
    const auto wait = [&](std::string_view reason, const json& missing) { return waiting_result(node, reason, missing, receipt, json::object()); };
    const json& child = value_of(receipt, "child_receipt");
    const json& scene = value_of(snapshot, "native_processing");
    const json proof = current_ui_effect(node, snapshot, receipt, clock);
    const std::string kind = text_field(value_of(scene, "current_target"), "kind").value_or("");
    if (proof.is_null() || !evidence::fresh(scene, snapshot, clock) || !flag_is_true(scene, "confirmed") ||
        value_of(scene, "stage") != value_of(child, "processing_stage") || value_of(scene, "recipe_id") != value_of(child, "recipe_id") ||
        (kind != "pointer_click" && kind != "pointer_scroll")) {
        return wait("processing_pointer_probe_effect_pending", processing_names({"fresh_same_processing_target_final_pointer_hit"}));
    }
    const json& before = value_of(child, "before_probe_pending");
    const json original = before.is_object() && !before.empty() ? before : json();
    const json earlier = value_of(original, "planner_receipt");
    if (text_is(earlier, "phase", "alter.pointer_probe")) return wait("processing_pointer_probe_original_intent_invalid", json::array());
    json replanned_snapshot = snapshot;
    replanned_snapshot["pending_input"] = original;
    // The sections hold nothing of the pending input: they stand for the replanned snapshot too.
    json plan = plan_operation(node, PlanSnapshot(replanned_snapshot, planned.sections), earlier, planner, clock);
    const std::string status = text_field(plan, "status").value_or("");
    if (status == "waiting" && starts_material_supply(text_field(plan, "reason").value_or(""))) {
        return {{"status", "restore_pending"},
                {"reason", "processing_probe_resolved_restore_material_navigation"},
                {"original_pending", original},
                {"effect_evidence", json::array({proof})},
                {"prior_effect_confirmed", true},
                {"proposal", nullptr},
                {"missing", json::array()},
                {"sent_to_game", false},
                {"operation", node_key(node)},
                {"blocked_successor", plan}};
    }
    if (status == "action" || status == "transition" || status == "complete") {
        plan["prior_effect_confirmed"] = true;
        if (!plan["effect_evidence"].is_array()) plan["effect_evidence"] = json::array();
        plan["effect_evidence"].push_back(proof);
        if (plan["proposal"].is_object()) {
            json& prior = plan["proposal"]["prior_effect_evidence"];
            if (!prior.is_array()) prior = json::array();
            prior.push_back(proof);
        }
    }
    return plan;
}

void install_native_processing(PlannerHooks& hooks, const std::filesystem::path& data_root, base::Clock& clock) {
    namespace pc = processing_completion;
    const PlannerHooks* whole = &hooks;
    const StepHook alter = [data_root, &clock](const json& node, const PlanSnapshot& snapshot, const json& receipt, const json&) {
        return step_result(plan_alter(data_root, node, snapshot, receipt, clock));
    };
    const StepHook completion = [data_root, &clock](const json& node, const json& snapshot, const json& receipt, const json& effect) {
        return step_result(pc::plan_processing_completion(data_root, node, snapshot, receipt, effect, clock));
    };
    const StepHook navigation = [data_root, &clock](const json& node, const json& snapshot, const json& receipt, const json& effect) {
        return step_result(pc::plan_processing_navigation_cleanup(data_root, node, snapshot, receipt, effect, clock));
    };
    const StepHook probe = [whole, &clock](const json& node, const PlanSnapshot& snapshot, const json& receipt, const json&) {
        return step_result(processing_probe_resume(node, snapshot, receipt, *whole, clock));
    };
    // A terminated step that still owns processing work: only the owned
    // collection and its cleanup go on.
    hooks.steps[6] = [alter, completion, probe](const json& node, const PlanSnapshot& snapshot, const json& receipt,
                                                const json& effect) -> std::optional<PlannerResult> {
        const std::string phase = text_field(receipt, "phase").value_or("");
        if (phase == pc::PHASE_COLLECT || phase == pc::PHASE_RECEIVED || phase == pc::PHASE_CLEANUP) {
            return completion(node, snapshot, receipt, effect);
        }
        if (phase == "alter.pointer_probe" && text_is(value_of(receipt, "child_receipt"), "processing_stage", "collect")) {
            return probe(node, snapshot, receipt, effect);
        }
        if (phase == pc::PHASE_DETAIL && text_is(value_of(snapshot, "native_processing"), "stage", "collect")) {
            return alter(node, snapshot, receipt, effect);
        }
        return std::nullopt;
    };
    hooks.steps[10] = probe;
    hooks.steps[11] = completion;
    hooks.steps[12] = alter;
    hooks.steps[13] = navigation;
    hooks.steps[24] = alter;
    hooks.routes["hold.processing"] = alter;
    hooks.routes["hold.alter_detail"] = alter;
    hooks.routes["hold.alter_collect"] = completion;
    hooks.routes["hold.alter_navigation"] = navigation;
}

}  // namespace torvek2::native_processing
