#include "torvek2/planners/supply_selection.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::supply_selection {

using nlohmann::json;

// Named (not anonymous) so the unity build keeps these apart.
namespace selection_detail {

[[noreturn]] void refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

std::string key_of(const json& candidate) { return json::array({value_of(candidate, "kind"), value_of(candidate, "route_id")}).dump(); }

bool transient(const json& evidence) {
    return value_of(evidence, "material_shortage") == true || text_is(evidence, "eligibility_kind", "material_shortage") ||
           text_is(evidence, "eligibility_kind", "unresolved_current_condition");
}

json choice(std::string_view status, const json& candidate, const json& observation, std::string_view missing) {
    return {{"status", status},
            {"candidate", candidate},
            {"eligible", observation.is_object() ? value_of(observation, "eligible") : json()},
            {"evidence", observation.is_object() ? observation : json()},
            {"missing", missing.empty() ? json::array() : json::array({missing})}};
}

}  // namespace selection_detail

namespace sd = selection_detail;

json validated_material_hold_request(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    if (!is_present(value_of(node, "params"), "material_requirement")) return nullptr;
    const json& rows = value_of(snapshot, "material_hold_requests");
    if (!rows.is_array()) return nullptr;
    const json* found = nullptr;
    for (const json& request : rows) {
        if (!material_supply::validate_material_request(data_root, node, snapshot, request, clock)) continue;
        if (found != nullptr) return nullptr;
        found = &request;
    }
    return found != nullptr ? *found : json();
}

json collect_supply_candidates(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    json bound = node;
    json request;
    if (is_present(value_of(node, "params"), "material_requirement")) {
        request = validated_material_hold_request(data_root, node, snapshot, clock);
        if (request.is_null()) return json::array();
        bound["params"]["item"] = request.at("item");
    } else if (!snapshot.is_null()) {
        std::vector<const json*> matches;
        for (const json& row : array_or_empty(value_of(snapshot, "inventory_hold_requests"))) {
            if (evidence::fresh(row, snapshot, clock) && evidence::scope(row, node, true)) matches.push_back(&row);
        }
        if (matches.size() == 1) bound["params"]["item"] = value_of(*matches[0], "item");
    }
    const json item = item_identity(bound);
    const json& domain = value_of(item, "table_domain");
    json rows = domain.is_null() || domain == "ConsumableSheet" ? supply_candidates(data_root, item) : json::array();
    for (const json& recipe : craft::recipe_candidates(data_root, bound)) {
        rows.push_back({{"kind", "native_craft"},
                        {"route_id", craft::craft_route_id(recipe.at("id").get<std::uint32_t>())},
                        {"recipe_id", recipe.at("id")},
                        {"recipe", recipe},
                        {"source_refs", json::array({value_of(recipe, "source_ref")})}});
    }
    json kept = json::array();
    std::set<std::string> seen;
    for (json& row : rows) {
        if (!seen.insert(sd::key_of(row)).second) continue;
        if (!request.is_null()) {
            row["supply_requirement"] = {{"requirement_origin", value_of(request, "requirement_origin")},
                                         {"material_state_id", value_of(request, "material_state_id")},
                                         {"parent_node_id", value_of(request, "parent_node_id")},
                                         {"required_quantity", value_of(request, "required_quantity")},
                                         {"quantity_unit", value_of(request, "quantity_unit")},
                                         {"quest_objective", value_of(request, "quest_objective")}};
        }
        kept.push_back(std::move(row));
    }
    return kept;
}

void SupplySelector::invalidate() {
    scope_ = nullptr;
    observations_ = json::object();
    owned_ui_ = nullptr;
    last_choice_ = nullptr;
}

void SupplySelector::bind(const json& node, const json& snapshot) {
    const json& owner = value_of(snapshot, "input_owner");
    const json& quest = value_of(snapshot, "current_quest");
    json scope = json::array({value_of(node, "id"), value_of(snapshot, "session_id"), value_of(snapshot, "character_id"), value_of(owner, "epoch"),
                              value_of(owner, "continuous")});
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"}) {
        scope.push_back(value_of(quest, key));
    }
    if (scope == scope_) return;
    scope_ = std::move(scope);
    observations_ = json::object();
    owned_ui_ = nullptr;
    last_choice_ = nullptr;
}

void SupplySelector::observe(const json& node, const json& snapshot, const json& candidate, const json& eligible, const json& evidence) {
    bind(node, snapshot);
    if (!eligible.is_boolean() || !evidence::fresh(evidence, snapshot, *clock_) || !has_text(evidence, "identity_binding")) sd::refuse(MSG_EVIDENCE);
    for (const char* key : {"kind", "route_id", "recipe_id"}) {
        if (is_present(evidence, key) && evidence.at(key) != value_of(candidate, key)) sd::refuse(MSG_IDENTITY);
    }
    if (is_present(evidence, "node_id") && evidence.at("node_id") != value_of(node, "id")) sd::refuse(MSG_GOAL);
    const bool passing = sd::transient(evidence);
    observations_[sd::key_of(candidate)] = {{"eligible", eligible},
                                            {"excluded", !eligible.get<bool>() && !passing},
                                            {"transient", passing},
                                            {"evidence", evidence},
                                            {"scope", scope_}};
}

void SupplySelector::observe_context(const json& node, const json& snapshot, const json& candidate) {
    bind(node, snapshot);
    if (!text_is(candidate, "kind", "native_craft")) return;
    const json& scene = value_of(snapshot, "crafting");
    const json& typed = value_of(value_of(snapshot, "craft_read"), "typed_current");
    const json& panels = value_of(typed, "panels");
    if (value_of(scene, "recipe_id") != value_of(candidate, "recipe_id") || !flag_is_true(scene, "confirmed") ||
        !evidence::fresh(scene, snapshot, *clock_) || !flag_is_true(typed, "stable") || !panels.is_object()) {
        return;
    }
    const std::string key = sd::key_of(candidate);
    if (!panels.empty()) {
        json names = json::array();
        for (const auto& [name, _] : panels.items()) names.push_back(name);
        std::sort(names.begin(), names.end());
        owned_ui_ = {{"key", key},
                     {"evidence",
                      {{"source", value_of(scene, "source")},
                       {"observed_at", value_of(scene, "observed_at")},
                       {"session_id", value_of(scene, "session_id")},
                       {"character_id", value_of(scene, "character_id")},
                       {"recipe_id", value_of(scene, "recipe_id")},
                       {"active_ui_types", names}}},
                     {"scope", scope_}};
        return;
    }
    const json& context = value_of(snapshot, "current_context");
    if (owned_ui_.is_object() && owned_ui_["key"] == key && flag_is_true(context, "ok") && flag_is_true(context, "field_hud") &&
        flag_is_true(value_of(context, "profile"), "visual_confirmed")) {
        owned_ui_ = nullptr;
    }
}

json SupplySelector::choose(const json& node, const json& snapshot, const json& candidates, const json& kind, const json& pending) {
    bind(node, snapshot);
    json rows = json::array();
    const json offered = candidates.is_array() ? candidates : collect_supply_candidates(data_root_, node, snapshot, *clock_);
    for (const json& row : offered) {
        if (kind.is_null() || value_of(row, "kind") == kind) rows.push_back(row);
    }
    for (const json& row : rows) {
        std::vector<const json*> proofs;
        for (const json& ev : array_or_empty(value_of(snapshot, "supply_evidence"))) {
            if (value_of(ev, "route_id") == value_of(row, "route_id") && value_of(ev, "kind") == value_of(row, "kind")) proofs.push_back(&ev);
        }
        if (proofs.size() != 1) continue;
        try {
            observe(node, snapshot, row, value_of(*proofs[0], "eligible"), *proofs[0]);
        } catch (const std::invalid_argument&) {
            // Untrusted feedback is not an observation; the assembler reports it.
        }
    }
    const auto observation = [this](const json& row) -> json {
        const std::string key = sd::key_of(row);
        return observations_.contains(key) ? observations_[key] : json();
    };
    const auto answer = [&](std::string_view status, const json& row, std::string_view missing) {
        if (row.is_object()) last_choice_ = sd::key_of(row);
        return sd::choice(status, row, row.is_object() ? observation(row) : json(), missing);
    };

    if (!pending.is_null()) {
        const json& receipt = value_of(pending, "planner_receipt");
        const json& child = value_of(receipt, "child_receipt");
        const json& route = !is_blank(value_of(child, "route_id")) ? value_of(child, "route_id") : value_of(child, "recipe_id");
        const bool owned = !is_blank(route) && value_of(receipt, "session_id") == value_of(snapshot, "session_id") &&
                           value_of(receipt, "character_id") == value_of(snapshot, "character_id") &&
                           (value_of(receipt, "node_id").is_null() || value_of(receipt, "node_id") == value_of(node, "id"));
        if (owned) {
            for (const json& row : rows) {
                if (value_of(row, "route_id") != route && (value_of(row, "recipe_id").is_null() || value_of(row, "recipe_id") != route)) continue;
                const json seen = observation(row);
                return answer("owned", row, seen.is_object() && seen["eligible"] == false ? MSG_PENDING_UNRESOLVED : std::string_view());
            }
        }
        json blocked = sd::choice("blocked", nullptr, nullptr, MSG_PENDING_OWNER);
        return blocked;
    }
    if (owned_ui_.is_object()) {
        std::vector<const json*> same;
        for (const json& row : rows) {
            if (sd::key_of(row) == owned_ui_["key"]) same.push_back(&row);
        }
        if (same.size() == 1) return answer("owned", *same[0], MSG_UI_CLEANUP);
        return sd::choice("blocked", nullptr, nullptr, MSG_UI_CANDIDATE);
    }
    if (!last_choice_.is_null()) {
        for (const json& row : rows) {
            if (sd::key_of(row) != last_choice_) continue;
            const json seen = observation(row);
            if (seen.is_object() && seen["transient"] == true) return answer("inspect", row, MSG_RECOVERY);
        }
    }
    const json* to_inspect = nullptr;
    for (const json& row : rows) {
        const json seen = observation(row);
        const bool fresh = seen.is_object() && evidence::fresh(seen["evidence"], snapshot, *clock_);
        if (seen.is_object() && seen["eligible"] == true && fresh) return answer("eligible", row, "");
        if (to_inspect == nullptr && (!seen.is_object() || seen["transient"] == true || (seen["eligible"] == true && !fresh))) to_inspect = &row;
    }
    if (to_inspect != nullptr) {
        json out = answer("inspect", *to_inspect, MSG_INSPECT);
        out["evidence"] = nullptr;
        return out;
    }
    json out = sd::choice("blocked", nullptr, nullptr, rows.empty() ? MSG_NONE : MSG_ALL_LOCKED);
    out["eligible"] = false;
    json all = json::array();
    for (const auto& [_, seen] : observations_.items()) all.push_back(seen);
    out["observations"] = std::move(all);
    return out;
}

}  // namespace torvek2::supply_selection
