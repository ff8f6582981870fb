#include "torvek2/planners/bag_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/source_bag_layouts.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/result_cells.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::bag_recovery {

using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_MATERIAL_RULES_BYTES = 1024u * 1024u;
constexpr std::string_view SCENE_CLEANUP = "bag.cleanup";
constexpr const char* ITEM_SOURCES[] = {"get_items", "official:get_items", "official-cli:get_items"};
constexpr const char* QUEST_SOURCES[] = {"get_quests", "official:get_quests", "official-cli:get_quests"};

[[noreturn]] void bag_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

bool one_of_texts(const json& value, const auto& list) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return text == s; });
}

std::optional<double> seconds_of(const json& text) {
    if (!text.is_string()) return std::nullopt;
    const auto when = parse_zoned_time(text.get<std::string>());
    if (!when) return std::nullopt;
    return std::chrono::duration<double>(when->time_since_epoch()).count();
}

std::optional<std::int64_t> nonnegative(const json& value) {
    if (value.is_boolean() || !base::is_integer(value)) return std::nullopt;
    const auto v = base::integer_value(value);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

bool category_ingredient_or_absent(const json& row) {
    for (const char* key : {"item_category", "category"}) {
        if (is_present(row, key)) return text_is(row, key, MATERIAL_CATEGORY);
    }
    return true;
}

// ---- results ----

json bag_wait(std::string_view reason, const json& receipt, json missing = json::array()) {
    return {{"status", "waiting"},         {"reason", reason}, {"missing", std::move(missing)}, {"next_receipt", receipt},
            {"prior_effect_confirmed", false}, {"effect_evidence", nullptr}, {"sent_to_game", false}};
}

json bag_action(json proposal, json next_receipt, bool prior_confirmed) {
    return {{"status", "action"},
            {"reason", "source_bag_recovery_tape"},
            {"proposal", std::move(proposal)},
            {"next_receipt", std::move(next_receipt)},
            {"prior_effect_confirmed", prior_confirmed},
            {"effect_evidence", json::object()},
            {"missing", json::array()},
            {"sent_to_game", false}};
}

// ---- canvas and layout ----

mini_torvek::CanvasContext canvas_of(const json& doc) {
    if (!doc.is_object() || !flag_is_true(doc, "source_bound") || !has_text(doc, "source")) bag_refuse("current_source_canvas_required");
    const json& profile = value_of(doc, "profile");
    if (!flag_is_true(profile, "confirmed")) bag_refuse("confirmed_canvas_profile_required");
    const json& viewport = value_of(doc, "viewport");
    const auto w = number_field(viewport, "width"), h = number_field(viewport, "height");
    const auto safe = four_numbers(value_of(doc, "safe_rect"));
    const auto percent = integer_field(doc, "pc_percent");
    const auto rw = number_field(profile, "reference_width"), rh = number_field(profile, "reference_height");
    const auto mw = number_field(profile, "minimum_width");
    if (!w || !h || !safe || !percent || !rw || !rh || !mw || !has_text(doc, "style") || !has_text(doc, "orientation") ||
        !value_of(doc, "apply_style_scale").is_boolean()) {
        bag_refuse("current_source_canvas_required");
    }
    const mini_torvek::Viewport port(*w, *h, {0, 0}, mini_torvek::Rect((*safe)[0], (*safe)[1], (*safe)[2], (*safe)[3]));
    const mini_torvek::CanvasProfile p(*rw, *rh, *mw, text_field(profile, "provenance").value_or(""), true);
    return mini_torvek::resolve_canvas(port, doc["style"].get<std::string>(), static_cast<int>(*percent),
                                       doc["orientation"].get<std::string>(), p, doc["apply_style_scale"].get<bool>());
}

json rows_json(const mini_torvek::RoleGeometries& rows) {
    json out = json::object();
    for (const auto& [role, g] : rows) {
        out[role] = {{"rect", {g.rect().left(), g.rect().top(), g.rect().width(), g.rect().height()}},
                     {"visible", g.visible()},
                     {"enabled", g.enabled()},
                     {"metadata", g.metadata()}};
    }
    return out;
}

json centre_of(const json& rows, const std::string& role) {
    const json& row = value_of(rows, role);
    const auto rect = four_numbers(value_of(row, "rect"));
    if (!rect || !flag_is_true(row, "visible") || !flag_is_true(row, "enabled")) bag_refuse("source_target_not_visible:" + role);
    return json::array({(*rect)[0] + (*rect)[2] / 2, (*rect)[1] + (*rect)[3] / 2});
}

// ---- the tape ----

class BagTape {
public:
    explicit BagTape(double interval) : interval_(interval) {}
    void click(const json& rows, const std::string& role) { push({{"kind", "click"}, {"role", role}, {"point", centre_of(rows, role)}}); }
    void text(const std::string& scope, const std::string& text) {
        push({{"kind", "bag_text"}, {"role", scope}, {"text", text}, {"text_scope", scope}});
    }
    void key(const std::string& key) { push({{"kind", "key"}, {"role", "bag.search_focus"}, {"key", key}}); }
    void wheel(const json& point, std::int64_t delta, const json& safe) {
        push({{"kind", "scroll"}, {"role", "bag.categories.reset"}, {"point", point}, {"delta", delta}, {"safe_rect", safe}});
    }
    json take() { return std::move(rows_); }

private:
    void push(json row) {
        row["delay_before_seconds"] = rows_.empty() ? 0.0 : interval_;
        rows_.push_back(std::move(row));
    }
    double interval_;
    json rows_ = json::array();
};


// ---- policy ----

bool policy_name_valid(const json& name) {
    if (!name.is_string()) return false;
    const std::string& text = name.get_ref<const std::string&>();
    const auto cps = base::decode_utf8(text);
    if (!cps) return false;
    bool blank = true;
    for (const char32_t c : *cps) {
        if (c < 32 || c == 127 || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c != U' ' && c != U'\t' && c != U'\u3000' && c != U'\u00A0') blank = false;
    }
    const std::size_t units = base::utf16_length(text);
    return !blank && units >= 1 && units <= POLICY_NAME_MAX_UNITS;
}

// ---- stock ----

struct BagStock {
    std::int64_t quantity = 0;
    std::int64_t before_count = 0;
    std::int64_t locked = 0;
    std::int64_t reserved = 0;
    std::int64_t objective_reserved = 0;
    json evidence = json::array();
};

BagStock disposable_stock(const json& snapshot, const json& policy, const json& receipt, const HoldRequestCheck& verified) {
    const json reservations = detail::objective_reservations(snapshot, policy, verified);
    std::int64_t objective = reservations["quantity"].get<std::int64_t>();
    json evidence = reservations["evidence"];
    const json& inventory = value_of(snapshot, "inventory");
    if (!detail::current(inventory, snapshot) || !one_of_texts(value_of(inventory, "source"), ITEM_SOURCES) ||
        !flag_is_true(inventory, "complete")) {
        bag_refuse("current_complete_inventory_required");
    }
    const json& rows = value_of(inventory, "items");
    if (!rows.is_array()) bag_refuse("inventory_rows_required");
    const std::string name = policy["name"].get<std::string>();
    std::int64_t total = 0, locked = 0, reserved = 0;
    for (const json& row : rows) {
        if (!text_is(row, "name", name)) continue;
        if (!text_is(row, "category", MATERIAL_CATEGORY)) bag_refuse("ambiguous_item_category");
        if (!text_is(row, "scope", "bag")) continue;
        const auto q = nonnegative(value_of(row, "quantity"));
        const auto l = nonnegative(is_present(row, "locked_quantity") ? row["locked_quantity"] : json(0));
        const auto r = nonnegative(is_present(row, "reserved_quantity") ? row["reserved_quantity"] : json(0));
        if (!q || !l || !r || *l + *r > *q) bag_refuse("inventory_protection_unresolved");
        total += *q;
        locked += *l;
        reserved += *r;
    }
    std::optional<std::int64_t> cap;
    if (text_is(receipt, "phase", "search")) {
        const auto stored_quantity = nonnegative(value_of(receipt, "quantity"));
        const auto stored_reserved = nonnegative(value_of(receipt, "objective_reserved"));
        if (!stored_quantity || !stored_reserved) bag_refuse("original_cleanup_reservation_unavailable");
        objective = std::max(objective, *stored_reserved);
        for (const json& row : array_or_empty(value_of(receipt, "objective_reservation_evidence"))) {
            if (std::find(evidence.begin(), evidence.end(), row) == evidence.end()) evidence.push_back(row);
        }
        cap = *stored_quantity;
    }
    const std::int64_t keep = policy["keep"].get<std::int64_t>();
    std::int64_t quantity = std::min(std::max<std::int64_t>(0, total - keep), std::max<std::int64_t>(0, total - locked - reserved - objective));
    if (cap) quantity = std::min(quantity, *cap);
    return {quantity, total, locked, reserved, objective, std::move(evidence)};
}

json stock_fields(const BagStock& s) {
    return {{"before_count", s.before_count},   {"locked", s.locked},
            {"reserved", s.reserved},           {"objective_reserved", s.objective_reserved},
            {"objective_reservation_evidence", s.evidence}, {"quantity", s.quantity}};
}

json observation_evidence(const json& observation) {
    json out = json::object();
    for (const char* key : {"source", "observed_at", "character_id", "session_id", "frame_id", "bag_blocked"}) out[key] = value_of(observation, key);
    return out;
}

json bag_proposal(json actions, const json& observation, std::string_view phase) {
    return {{"status", "ready"},
            {"actions", std::move(actions)},
            {"source_refs",
             {"data/arbeit-bag-source/manifest.json", "data/arbeit-bag-source/mini26/bag_cleanup",
              "data/arbeit-bag-source/mini26/resources/ui-rules/bag-cleanup-geometry.json"}},
            {"observed_at", value_of(observation, "observed_at")},
            {"frame_id", value_of(observation, "frame_id")},
            {"session_id", value_of(observation, "session_id")},
            {"expected_effect", "bag." + std::string(phase)},
            {"geometry_provenance",
             {{"runtime_verified", false},
              {"live_test_performed", false},
              {"basis", "retained source geometry; current canvas is separately supplied"}}},
            {"semantic_scope", "explicit material cleanup only; input is not removal proof"}};
}

}  // namespace

// ---- policy ----

json normalize_policy(const json& policy) {
    if (!policy.is_object() || !has_text(policy, "policy_id") || !text_is(policy, "source", POLICY_SOURCE)) {
        bag_refuse("explicit_user_cleanup_policy_required");
    }
    const json& keep = value_of(policy, "keep");
    const auto k = nonnegative(keep);
    if (!policy_name_valid(value_of(policy, "name")) || !text_is(policy, "category", MATERIAL_CATEGORY) || !k || *k > MAX_KEEP) {
        bag_refuse("invalid_material_cleanup_policy");
    }
    return {{"policy_id", policy["policy_id"]}, {"name", policy["name"]}, {"category", MATERIAL_CATEGORY}, {"keep", *k}, {"source", POLICY_SOURCE}};
}

std::string policy_key(const json& normalized) {
    return base::sha256_hex(base::dump_canonical(normalized, {.compact = false, .ensure_ascii = false}));
}

json material_rule(const std::filesystem::path& resources, const std::string& name) {
    json file;
    try {
        file = base::read_json_file_strict(resources / MATERIAL_RULES_FILE, {.max_bytes = MAX_MATERIAL_RULES_BYTES});
    } catch (const std::exception&) {
        bag_refuse("exact_material_rule_missing");
    }
    const json& rule = value_of(value_of(file, "materials"), name);
    const std::string action = text_field(rule, "action").value_or("");
    if (!rule.is_object() || (action != "sell" && action != "discard" && action != "unavailable") || !value_of(rule, "warning").is_boolean()) {
        bag_refuse("exact_material_rule_missing");
    }
    if (action == "unavailable") return rule;
    const json& roles = value_of(rule, "detail_roles");
    std::set<std::string> seen;
    bool ok = roles.is_array() && !roles.empty() && roles[0] == "Lock";
    for (const json& role : array_or_empty(roles)) ok = ok && role.is_string() && seen.insert(role.get<std::string>()).second;
    const std::string wanted = action == "sell" ? "Sell" : "Discard";
    ok = ok && seen.count(wanted) == 1 && !(seen.count("Sell") && seen.count("Discard"));
    if (!ok) bag_refuse("material_detail_roles_invalid");
    return rule;
}

std::vector<std::string> matching_result_cells(std::string_view name, const json& entries, const json& layout_rows) {
    std::vector<mini_torvek::adaptive_ui::TextBox> boxes;
    for (const json& entry : array_or_empty(entries)) {
        const auto box = four_numbers(value_of(entry, "box"));
        const auto score = number_field(entry, "score");
        if (!box || !score || !value_of(entry, "text").is_string()) continue;
        boxes.push_back({entry["text"].get<std::string>(), {(*box)[0], (*box)[1], (*box)[2], (*box)[3]}, *score});
    }
    mini_torvek::PreparedBundle records;
    if (layout_rows.is_object()) {
        for (const auto& [role, row] : layout_rows.items()) {
            if (!role.starts_with(mini_torvek::RESULT_CELL_PREFIX)) continue;
            const auto rect = four_numbers(value_of(row, "rect"));
            if (!rect) continue;
            records.emplace_back(role, mini_torvek::PreparedRecord(mini_torvek::Rect((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]), std::nullopt,
                                                                   std::nullopt, flag_is_true(row, "visible"), flag_is_true(row, "enabled"),
                                                                   value_of(row, "metadata").is_object() ? row["metadata"] : json::object()));
        }
    }
    return mini_torvek::matching_result_cells(name, boxes, records);
}

json bag_scene_rows(const std::filesystem::path& resources, const json& canvas, std::string_view scene,
                    const std::vector<std::string>& ordered_roles) {
    const mini_torvek::RuleDocuments documents(resources);
    return rows_json(mini_torvek::bag_geometry(canvas_of(canvas), documents, scene, ordered_roles));
}

namespace detail {

std::vector<std::int64_t> wheel_deltas(std::int64_t delta) {
    std::vector<std::int64_t> out;
    for (std::int64_t left = delta; left > 0; left -= MAX_WHEEL_DELTA) out.push_back(std::min(left, MAX_WHEEL_DELTA));
    return out;
}

bool current(const json& record, const json& snapshot) {
    if (!record.is_object() || !has_text(record, "source")) return false;
    for (const char* key : {"character_id", "session_id"}) {
        if (!has_text(snapshot, key) || value_of(record, key) != snapshot[key]) return false;
    }
    const auto at = seconds_of(value_of(record, "observed_at"));
    const auto now = seconds_of(value_of(snapshot, "observed_at"));
    if (!at || !now) return false;
    const double age = *now - *at;
    return age >= -0.5 && age <= 5.0;
}

json objective_reservations(const json& snapshot, const json& policy, const HoldRequestCheck& verified) {
    const std::string name = policy.at("name").get<std::string>();
    const json& gaps = value_of(snapshot, "goal_reservation_gaps");
    if (!gaps.is_array()) bag_refuse("parent_item_reservation_gaps_unavailable");
    for (const json& gap : gaps) {
        if (text_is(gap, "item_name", name)) bag_refuse("parent_item_required_quantity_unresolved");
    }
    const json& stored = value_of(snapshot, "goal_reservations");
    if (!stored.is_array()) bag_refuse("durable_parent_item_reservations_unavailable");
    const auto snapshot_time = seconds_of(value_of(snapshot, "observed_at"));
    const ProofFreshness fresh = [](const json& proof, const json& snap) { return current(proof, snap); };

    using Scope = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<std::pair<Scope, std::string>, std::int64_t> counted;
    std::map<Scope, std::vector<std::string>> accept_times;
    std::set<Scope> typed_scopes;
    json evidence = json::array();
    const auto scope_of = [&](const json& row) {
        for (const char* key : {"quest_id", "step_id", "objective_index"}) {
            if (!is_present(row, key)) bag_refuse("parent_item_reservation_scope_missing");
        }
        return Scope{value_text(row["quest_id"]), value_text(row["step_id"]), value_text(row["objective_index"]), name};
    };
    const auto count = [&](const Scope& scope, const std::string& accept, std::int64_t quantity) {
        auto [it, added] = counted.try_emplace({scope, accept}, quantity);
        if (!added) it->second = std::max(it->second, quantity);
        auto& times = accept_times[scope];
        if (std::find(times.begin(), times.end(), accept) == times.end()) times.push_back(accept);
    };

    // 2. Durable reservations of this material.
    for (const json& row : stored) {
        if (!text_is(row, "item_name", name) || value_of(row, "active") == json(false)) continue;
        const bool typed = text_is(row, "reservation_kind", "typed_inventory_hold");
        const bool equipment = typed && (text_is(row, "item_domain", "EquipmentSheet") || text_is(value_of(row, "item"), "table_domain", "EquipmentSheet"));
        if (equipment) {
            if (!reservation_current(row, snapshot, fresh, verified)) bag_refuse("durable_parent_item_reservation_unvalidated");
            continue;
        }
        json timed = row;
        timed["observed_at"] = value_of(row, "current_owned_at");
        const auto accept = base::integer_value(value_of(row, "accept_time"));
        const bool sourced = typed ? reservation_current(row, snapshot, fresh, verified) : one_of_texts(value_of(row, "source"), QUEST_SOURCES);
        if (!flag_is_true(row, "active") || !flag_is_true(row, "validated_by_current_occurrence") || !current(timed, snapshot) || !sourced ||
            !category_ingredient_or_absent(row) || value_of(row, "accept_time").is_boolean() || !accept || *accept <= 0) {
            bag_refuse("durable_parent_item_reservation_unvalidated");
        }
        const auto stored_at = seconds_of(value_of(row, "observed_at"));
        if (!stored_at || !snapshot_time || *stored_at - *snapshot_time > 0.5) bag_refuse("original_parent_item_reservation_time_invalid");
        const Scope scope = scope_of(row);
        count(scope, std::to_string(*accept), reservation_quantity(row));
        if (typed) typed_scopes.insert(scope);
        evidence.push_back(row);
    }

    // 3. Every hold request of the snapshot for this material is reconciled.
    for (const json& request : array_or_empty(value_of(snapshot, "inventory_hold_requests"))) {
        if (!text_is(request, "item_name", name) || text_is(value_of(request, "item"), "table_domain", "EquipmentSheet")) continue;
        const bool matched = std::any_of(stored.begin(), stored.end(), [&](const json& row) {
            if (!text_is(row, "reservation_kind", "typed_inventory_hold") || !flag_is_true(row, "active")) return false;
            for (const char* key : {"node_id", "instance_id", "accept_time", "process_started_at"}) {
                if (value_of(row, key) != value_of(request, key)) return false;
            }
            return true;
        });
        if (!matched) bag_refuse("typed_parent_item_reservation_not_reconciled");
    }

    // 4. Current objective evidence of holds.
    const json& objective = value_of(snapshot, "objective_evidence");
    json objective_rows = json::array();
    if (objective.is_array()) {
        objective_rows = objective;
    } else if (objective.is_object()) {
        for (const auto& [key, value] : objective.items()) objective_rows.push_back(value);
    } else {
        bag_refuse("current_objective_reservations_unavailable");
    }
    std::set<Scope> seen_scopes;
    for (const json& row : objective_rows) {
        if (!text_is(row, "semantics", "inventory.hold") || !text_is(row, "item_name", name)) continue;
        if (!current(row, snapshot) || !is_present(row, "identity_binding") || !category_ingredient_or_absent(row)) {
            bag_refuse("current_parent_item_reservation_unresolved");
        }
        const Scope scope = scope_of(row);
        if (!seen_scopes.insert(scope).second) bag_refuse("current_parent_item_reservation_ambiguous");
        const std::vector<std::string> times = accept_times[scope];
        if (times.size() > 1) bag_refuse("parent_item_reservation_occurrence_ambiguous");
        const std::string accept = is_present(row, "accept_time") ? value_text(row["accept_time"]) : (times.empty() ? "" : times.front());
        if (times.size() == 1 && accept != times.front()) bag_refuse("parent_item_reservation_occurrence_changed");
        if (typed_scopes.count(scope)) continue;
        count(scope, accept, reservation_quantity(json{{"required_quantity", value_of(row, "required_quantity")}}));
        evidence.push_back(row);
    }

    // 5. Recipe materials a material supply holds.
    const json& protections = value_of(snapshot, "material_protections");
    if (!protections.is_array()) bag_refuse("source_material_protections_unavailable");
    std::map<std::string, std::int64_t> protected_by_state;
    for (const json& row : protections) {
        if (!text_is(row, "item_name", name)) continue;
        if (!flag_is_true(row, "confirmed") || !current(row, snapshot) || !text_is(row, "source", "source_recipe_material_requirement") ||
            !text_is(row, "requirement_origin", "source_recipe_material") || value_of(row, "quest_objective") != json(false)) {
            bag_refuse("source_material_protection_unvalidated");
        }
        for (const char* key : {"material_state_id", "source_recipe", "source_required_at", "parent_scope"}) {
            if (!is_present(row, key)) bag_refuse("source_material_protection_unvalidated");
        }
        const std::int64_t quantity = reservation_quantity(json{{"required_quantity", value_of(row, "required_quantity")}});
        auto [it, added] = protected_by_state.try_emplace(value_text(row["material_state_id"]), quantity);
        if (!added) it->second = std::max(it->second, quantity);
        evidence.push_back(row);
    }

    // 6. The sum over every counted key.
    std::int64_t total = 0;
    for (const auto& [key, quantity] : counted) total += quantity;
    for (const auto& [key, quantity] : protected_by_state) total += quantity;
    return {{"quantity", total}, {"evidence", std::move(evidence)}};
}

}  // namespace detail

json plan_bag_recovery(const json& snapshot, const json& receipt, const std::filesystem::path& resources, const HoldRequestCheck& verified) {
    const json& observation = value_of(snapshot, "bag_recovery");
    // 1. A current, confirmed observation of one frame.
    if (!detail::current(observation, snapshot) || !text_is(observation, "certainty", "confirmed") || !is_present(observation, "frame_id")) {
        return bag_wait("current_bag_provider_unavailable", receipt, {"current_bag_state", "current_source_canvas"});
    }
    // 2. The receipt's owner, and a frame strictly newer than it.
    const bool has_receipt = receipt.is_object() && !receipt.empty();
    if (has_receipt) {
        const json& owner = value_of(receipt, "owner");
        if (value_of(owner, "character_id") != value_of(snapshot, "character_id") || value_of(owner, "session_id") != value_of(snapshot, "session_id")) {
            return bag_wait("bag_recovery_owner_changed", receipt);
        }
        const auto then = seconds_of(value_of(receipt, "observed_at"));
        const auto now = seconds_of(value_of(observation, "observed_at"));
        if (!then || !now) return bag_wait("invalid_bag_recovery_receipt", receipt);
        if (!(*now > *then)) return bag_wait("bag_effect_predates_intent", receipt);
    }
    // 3. A frame that shows the bag free ends the recovery.
    const json& blocked = value_of(observation, "bag_blocked");
    if (blocked == json(false)) {
        return {{"status", "recovered"},
                {"reason", "current_bag_obstruction_cleared"},
                {"next_receipt", receipt},
                {"prior_effect_confirmed", has_receipt},
                {"effect_evidence", observation_evidence(observation)},
                {"removed_quantity_confirmed", false},
                {"missing", json::array()},
                {"sent_to_game", false}};
    }
    // 4. Unknown obstruction without earlier proof of it.
    if (blocked != json(true) && is_blank(value_of(receipt, "obstruction_evidence"))) {
        return bag_wait("current_bag_obstruction_unknown", receipt);
    }
    try {
        // 5. Policy, canvas and interval.
        const json policy = normalize_policy(value_of(observation, "policy"));
        const std::string key = policy_key(policy);
        if (has_receipt && !text_is(receipt, "policy_key", key)) bag_refuse("pending_cleanup_policy_changed");
        const json& layout = value_of(observation, "layout");
        const json rows = bag_scene_rows(resources, layout, SCENE_CLEANUP);
        const mini_torvek::Rect safe = canvas_of(layout).safe_rect();
        const json safe_rect = json::array({safe.left(), safe.top(), safe.width(), safe.height()});
        const auto interval = number_field(observation, "input_interval_seconds");
        if (!interval || *interval < MIN_INPUT_INTERVAL || *interval > MAX_INPUT_INTERVAL) bag_refuse("current_user_input_interval_required");

        const json obstruction = blocked == json(true)
                                     ? (is_blank(value_of(observation, "obstruction_evidence")) ? observation_evidence(observation)
                                                                                                 : observation["obstruction_evidence"])
                                     : receipt["obstruction_evidence"];
        json next = {{"owner", {{"character_id", snapshot["character_id"]}, {"session_id", snapshot["session_id"]}}},
                     {"policy_key", key},
                     {"policy", policy},
                     {"dispatch_state", "prepared"},
                     {"observed_at", observation["observed_at"]},
                     {"frame_id", observation["frame_id"]},
                     {"window_signature", value_of(observation, "window_signature")},
                     {"layout", layout},
                     {"obstruction_evidence", obstruction}};
        BagTape tape(*interval);
        const std::string phase = has_receipt ? text_field(receipt, "phase").value_or("") : "";

        // 6. After a dispose only the owned bag is closed; then only a frame ends it.
        if (phase == "dispose" || phase == "close") {
            if (phase == "dispose" && text_is(observation, "stage", "bag") && flag_is_true(observation, "owned_bag")) {
                tape.click(rows, "bag.close");
                next["phase"] = "close";
                next["quantity"] = value_of(receipt, "quantity");
                next["before_count"] = value_of(receipt, "before_count");
                return bag_action(bag_proposal(tape.take(), observation, "close"), std::move(next), true);
            }
            return bag_wait("bag_cleanup_input_finished_effect_unconfirmed", receipt, {"current_bag_obstruction_cleared"});
        }

        // 7. The surplus and the material's rule.
        const BagStock stock = disposable_stock(snapshot, policy, has_receipt ? receipt : json(), verified);
        if (stock.quantity <= 0) return bag_wait("cleanup_policy_has_no_disposable_surplus", receipt);
        const std::string name = policy["name"].get<std::string>();
        const json rule = material_rule(resources, name);
        const std::string action = rule["action"].get<std::string>();
        if (action == "unavailable") return bag_wait("material_disposal_unavailable", receipt);
        next.update(stock_fields(stock));

        // 8. The exact search result: dispose of the surplus and close.
        if (phase == "search") {
            if (!text_is(observation, "stage", "search_results") || !text_is(observation, "search_name", name) ||
                !text_is(observation, "category", MATERIAL_CATEGORY)) {
                return bag_wait("exact_search_result_pending", receipt, {"exact_search_results"});
            }
            const std::vector<std::string> cells = matching_result_cells(name, value_of(observation, "search_results"), rows);
            if (cells.size() != 1) return bag_wait("exact_material_result_not_unique", receipt, {"unique_exact_material_cell"});
            std::vector<std::string> order;
            for (const json& role : rule["detail_roles"]) order.push_back(role.get<std::string>());
            const json detail_rows = bag_scene_rows(resources, layout, "bag.detail", order);
            const json warning_rows = bag_scene_rows(resources, layout, "bag.warning");
            const json sale_rows = bag_scene_rows(resources, layout, "bag.sale");
            const bool warning = rule["warning"].get<bool>();
            tape.click(rows, cells.front());
            tape.click(detail_rows, action == "sell" ? "bag.sell" : "bag.discard");
            if (action == "sell" && warning) tape.click(warning_rows, "bag.warning.confirm");
            tape.click(sale_rows, "bag.quantity");
            tape.text("bag.quantity", std::to_string(stock.quantity));
            tape.click(sale_rows, "bag.confirm");
            if (action == "discard" && warning) tape.click(warning_rows, "bag.warning.confirm");
            tape.click(rows, "bag.close");
            next["phase"] = "dispose";
            next["action"] = action;
            return bag_action(bag_proposal(tape.take(), observation, "dispose"), std::move(next), true);
        }

        if (has_receipt) return bag_wait("unknown_bag_recovery_receipt", receipt);

        // 10. A new recovery starts on the field: open the bag and search the material.
        if (!text_is(observation, "stage", "field")) return bag_wait("owned_field_required_before_cleanup", receipt, {"current_field_hud"});
        tape.click(rows, "bag.open");
        tape.click(rows, "bag.items");
        const json point = centre_of(rows, "bag.categories.reset");
        for (const json& step : array_or_empty(value_of(value_of(rows["bag.categories.reset"], "metadata"), "scroll_steps"))) {
            const auto delta = integer_field(step, "delta");
            if (!delta || *delta <= 0) bag_refuse("bag_category_scroll_step_invalid");
            for (const std::int64_t chunk : detail::wheel_deltas(*delta)) tape.wheel(point, chunk, safe_rect);
        }
        tape.click(rows, "bag.materials");
        tape.click(rows, "bag.search");
        tape.click(rows, "bag.reset");
        const json& focus = value_of(value_of(rows["bag.reset"], "metadata"), "search_focus_key");
        if (!focus.is_string() || focus.get<std::string>().empty()) bag_refuse("bag_search_focus_key_required");
        tape.key(focus.get<std::string>());
        tape.text("bag.search_name", name);
        tape.click(rows, "bag.apply");
        next["phase"] = "search";
        return bag_action(bag_proposal(tape.take(), observation, "search"), std::move(next), false);
    } catch (const std::invalid_argument& e) {
        return bag_wait("bag_recovery_evidence_missing:" + std::string(e.what()), receipt);
    } catch (const std::out_of_range& e) {
        return bag_wait("bag_recovery_evidence_missing:" + std::string(e.what()), receipt);
    } catch (const std::runtime_error& e) {
        return bag_wait("bag_recovery_evidence_missing:" + std::string(e.what()), receipt);
    }
}

}  // namespace torvek2::bag_recovery
