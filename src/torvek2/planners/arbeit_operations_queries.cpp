// The objective, inventory and supply queries of the operation planner
// (declared in arbeit_operations.hpp).
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/implementation_profiles.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
namespace {
namespace hold_query {

using json = nlohmann::json;

constexpr std::string_view INVENTORY_SOURCES[] = {"get_items", "official:get_items", "official-cli:get_items"};
constexpr std::string_view CONCRETE_ADAPTERS[] = {"context.identify", "inventory.hold", "move.target", "objective.move",
                                                  "life.gather",      "life.alter",     "life.craft"};
constexpr std::string_view TYPED_STATE_CONSUMERS[] = {"quest.accepted", "quest.step_complete", "quest.completed"};
constexpr std::string_view PLANNER_FUNCTION = "torvek2.arbeit_operations.plan_operation";

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
    for (const std::string_view entry : list) {
        if (entry == value) return true;
    }
    return false;
}

json name_list(std::initializer_list<std::string_view> list) {
    json out = json::array();
    for (const auto name : list) out.push_back(name);
    return out;
}

// A whole number of at least zero; a boolean or a float never is one.
std::optional<std::int64_t> whole(const json& value) {
    const auto v = base::integer_value(value);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

bool fresh_in_objective(const json& row, const json& node, const json& snapshot, base::Clock& clock) {
    return evidence::fresh(row, snapshot, clock) && scope(row, node, true);
}

}  // namespace hold_query
}  // namespace

using nlohmann::json;

json objective_effect(const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    if (value_of(node, "objective_index").is_null()) return json();
    const json* found = nullptr;
    const json rows = proofs(snapshot, "objective_evidence");
    for (const json& row : rows) {
        if (!hold_query::fresh_in_objective(row, node, snapshot, clock)) continue;
        if (found != nullptr) return json();  // two rows for one objective prove nothing
        found = &row;
    }
    if (found == nullptr || value_of(*found, "complete") != json(true)) return json();
    if (!objective_binding::current_objective_occurrence(*found, snapshot, node, receipt, clock)) return json();
    return *found;
}

json item_identity(const json& node) {
    const json& params = value_of(node, "params");
    if (value_of(params, "item").is_object()) return params["item"];
    const json& targets = is_present(params, "targets") ? value_of(params, "targets") : value_of(value_of(params, "objective"), "targets");
    const json* target = nullptr;
    for (const json& t : array_or_empty(targets)) {
        if (!text_is(t, "kind", "item")) continue;
        if (target != nullptr) return json();
        target = &t;
    }
    if (target == nullptr) return json();
    const json& table = value_of(*target, "table_data");
    const json& arguments = array_or_empty(value_of(*target, "arguments"));
    return {{"item_id", value_of(table, "raw_id")},
            {"name", value_of(table, "display_name")},
            {"category", value_of(*target, "category")},
            {"symbol", arguments.empty() ? json() : arguments[0]},
            {"source_ref", value_of(*target, "source_ref")}};
}

json supply_candidates(const std::filesystem::path& data_root, const json& item) {
    if (!item.is_object()) return json::array();
    const json& domain = value_of(item, "table_domain");
    if (!domain.is_null() && domain != "ConsumableSheet") return json::array();
    const std::filesystem::path path = data_root / OPERATIONS_DATA_FILE;
    if (!std::filesystem::exists(path)) return json::array();
    json data;
    try {
        data = base::parse_strict(base::read_file(path));
    } catch (const base::JsonError& e) {
        throw ValueRefusal(std::string(OPERATIONS_DATA_INVALID) + ":" + path.string() + ": " + e.what());
    }
    const json& name = value_of(item, "name");
    const json& rows = value_of(value_of(data, "item_supply"), name.is_string() ? name.get_ref<const std::string&>() : std::string());
    return rows.is_array() ? rows : json::array();
}

namespace {

// The short item's candidates, from the root the hooks name (none without one).
json shortage_candidates(const HoldHooks& hooks, const json& item) {
    return hooks.data_root.empty() ? json::array() : supply_candidates(hooks.data_root, item);
}

}  // namespace

json plan_hold(const json& node, const json& snapshot, const json& receipt, const HoldHooks& hooks, base::Clock& clock) {
    namespace q = hold_query;
    const auto wait = [&](std::string_view reason, std::initializer_list<std::string_view> missing, const json& extra = json::object()) {
        return waiting_result(node, reason, q::name_list(missing), receipt, extra);
    };
    const json& params = value_of(node, "params");
    const bool material = is_present(params, "material_requirement");
    const json node_item = item_identity(node);

    // 1.-2. Exactly one current hold request.
    std::vector<json> requests;
    if (material) {
        if (hooks.validate_material_request) requests = hooks.validate_material_request(node, snapshot);
        if (requests.size() != 1) {
            return wait("current_source_material_requirement_unavailable", {"validated_source_recipe_requirement_and_current_bag"});
        }
    } else {
        const std::string key = node_key(node);
        for (const json& row : proofs(snapshot, "inventory_hold_requests")) {
            if (q::fresh_in_objective(row, node, snapshot, clock) && value_text(value_of(row, "node_id")) == key &&
                flag_is_true(row, "ready") && flag_is_true(row, "confirmed") && text_is(row, "semantics", "inventory.hold") &&
                has_text(row, "identity_binding")) {
                requests.push_back(row);
            }
        }
        if (requests.empty()) {
            const json& name = value_of(node_item, "name");
            for (const json& row : proofs(snapshot, "objective_evidence")) {
                if (q::fresh_in_objective(row, node, snapshot, clock) && text_is(row, "semantics", "inventory.hold") && name.is_string() &&
                    value_of(row, "item_name") == name && has_text(row, "identity_binding")) {
                    requests.push_back(row);
                }
            }
        }
    }
    if (requests.size() != 1) {
        return wait("current_hold_semantics_unavailable", {"fresh_exact_current_hold_objective", "current_required_item_quantity"});
    }
    const json& request = requests.front();

    // 3. The item and the quantity.
    json item = value_of(request, "item").is_object() ? value_of(request, "item") : node_item;
    if (item.is_object() && !value_of(request, "item_category").is_null()) item["category"] = request["item_category"];
    const auto quantity = q::whole(value_of(request, "required_quantity"));
    if (!has_text(item, "name") || !quantity || *quantity <= 0) {
        return wait("hold_item_or_quantity_unresolved", {"exact_item_identity", "positive_hold_quantity"});
    }

    // 4. A quest-local item only its own acquisition can supply.
    if (text_is(item, "table_domain", "QuestFakeItemSheet")) {
        if (material && hooks.quest_item_acquisition) return hooks.quest_item_acquisition(node, snapshot, receipt).record;
        return wait("quest_fake_item_native_goal_required", {"same_current_typed_native_goal"});
    }

    // 5. A typed hold only the game's own count proves.
    if (value_of(request, "inventory_count_completion_allowed") == json(false)) {
        const auto count = q::whole(value_of(request, "observed_objective_count"));
        if (!count) return wait("current_typed_hold_count_unavailable", {"native_current_hold_count"});
        if (*count >= *quantity) return wait("current_typed_hold_conditions_incomplete", {"native_current_hold_IsAchieved"});
        return wait("inventory_shortage", {"current_supply_route_eligibility"},
                    {{"shortage", *quantity - *count},
                     {"item", item},
                     {"supply_candidates", shortage_candidates(hooks, item)},
                     {"typed_hold_request", request},
                     {"consumable_inventory_does_not_prove_equipment", true}});
    }

    // 6. A fresh, complete bag read.
    const json& inventory = value_of(snapshot, "inventory");
    const std::string source = text_field(inventory, "source").value_or("");
    if (!evidence::fresh(inventory, snapshot, clock) || !q::listed(q::INVENTORY_SOURCES, source)) {
        return wait("current_inventory_unavailable", {"fresh_get_items"});
    }
    if (!flag_is_true(inventory, "complete")) return wait("inventory_scope_incomplete", {"complete_bag_inventory"});

    // 7.-8. The rows of exactly this item, of one category.
    const json& item_id = value_of(item, "item_id");
    const json& category = value_of(item, "category");
    std::vector<const json*> matching;
    std::set<json> categories;
    for (const json& row : array_or_empty(value_of(inventory, "items"))) {
        const json& row_id = value_of(row, "item_id");
        const bool same = !row_id.is_null() && !item_id.is_null() ? value_text(row_id) == value_text(item_id)
                                                                  : value_of(row, "name") == item["name"];
        if (!same || (!category.is_null() && value_of(row, "category") != category)) continue;
        matching.push_back(&row);
        categories.insert(value_of(row, "category"));
    }
    if (categories.size() > 1) return wait("ambiguous_item_category", {"exact_item_category"});

    // 9. What the bag holds free of locks and reservations.
    std::int64_t usable = 0;
    for (const json* row : matching) {
        const json& scope_value = value_of(*row, "scope");
        if (!scope_value.is_null() && scope_value != "bag") continue;
        const auto held = q::whole(value_of(*row, "quantity"));
        const auto locked = q::whole(value_of(*row, "locked_quantity"));
        const auto reserved = is_present(*row, "reserved_quantity") ? q::whole(value_of(*row, "reserved_quantity")) : std::optional<std::int64_t>(0);
        if (!held || !locked || !reserved || *locked > *held || *reserved > *held - *locked) {
            return wait("inventory_protection_unresolved", {"quantity", "locked_quantity", "reserved_quantity"});
        }
        usable += *held - *locked - *reserved;
    }

    // 10.-11. Enough, or the shortage with its candidates.
    if (usable >= *quantity) {
        json evidence = inventory;
        evidence["matched_item"] = item;
        evidence["usable_quantity"] = usable;
        evidence["required_quantity"] = *quantity;
        return complete_result(node, evidence, receipt);
    }
    return wait("inventory_shortage", {"current_supply_route_eligibility"},
                {{"shortage", *quantity - usable}, {"item", item}, {"supply_candidates", shortage_candidates(hooks, item)}});
}

json operation_support(const json& node_or_op) {
    namespace q = hold_query;
    const json node = node_or_op.is_string() ? json{{"op", node_or_op}} : node_or_op;
    const std::string op = text_field(node, "op").value_or("");
    const OperationRow* row = operation_row(op);
    if (row == nullptr) {
        return {{"op", op},
                {"implemented", false},
                {"adapter_connected", false},
                {"definition_missing", q::name_list({"unknown_operation"})},
                {"live_test_ready", false}};
    }
    const Profile* profile = implementation_profile(op);
    const bool concrete = q::listed(q::CONCRETE_ADAPTERS, op);
    const bool conditional = profile != nullptr && profile->implementation_kind == "conditional_planner";
    json required = json::array();
    for (const auto name : row->required) required.push_back(name);
    const json requirements = objective_requirements(node);
    const json& missing = value_of(requirements, "missing_definition");
    return {{"op", op},
            {"implemented", true},
            {"adapter_connected", concrete || conditional},
            {"concrete_adapter", concrete},
            {"conditional_adapter", conditional},
            {"family", row->family},
            {"implementation", q::PLANNER_FUNCTION},
            {"input_adapter", profile != nullptr ? json(profile->input_path) : json()},
            {"generic_proposal_bridge", true},
            {"observer_implemented", true},
            {"typed_state_consumer", q::listed(q::TYPED_STATE_CONSUMERS, op)},
            {"official_reader_connected", op == "inventory.hold" || op == "life.alter"},
            {"planner_implemented", concrete || conditional},
            {"current_provider_required", op != "context.identify" && op != "inventory.hold"},
            {"end_to_end_live_adapter_verified", false},
            {"implementation_scope", profile != nullptr ? json(std::string(profile->observation_supplier) + "; requires " +
                                                               std::string(profile->remaining))
                                                        : json()},
            {"required_evidence", std::move(required)},
            {"definition_missing", missing.is_array() ? missing : json::array()},
            {"objective_diagnostic", requirements},
            {"live_test_ready", false},
            {"game_test_performed", false}};
}

void install_queries(PlannerHooks& hooks, const HoldHooks& hold, base::Clock& clock) {
    hooks.objective_effect = [&clock](const json& node, const json& snapshot, const json& receipt) {
        return ObjectiveEffect::found(objective_effect(node, snapshot, receipt, clock));
    };
    hooks.hold_planner = [hold, &clock](const json& node, const json& snapshot, const json& receipt) {
        return PlannerResult::from_json(plan_hold(node, snapshot, receipt, hold, clock));
    };
    hooks.support = [](const json& node) { return OperationSupport{operation_support(node)}; };
    hooks.reconcile_direct_dialogue_request = [root = hold.data_root](const json& node, const json& snapshot, const json& receipt) {
        return DialogueReconciliation::of(direct_dialogue_request::reconcile_direct_dialogue_request(root, node, snapshot, receipt));
    };
}

}  // namespace torvek2
