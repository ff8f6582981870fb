#include "torvek2/planners/material_supply.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/objective_inventory_material.hpp"
#include "torvek2/observers/processing_observer.hpp"

namespace torvek2::material_supply {

using nlohmann::json;

namespace {

constexpr std::int64_t QUANTITY_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::string_view FAKE_DOMAIN = "QuestFakeItemSheet";
constexpr std::string_view CONSUMABLE_DOMAIN = "ConsumableSheet";
constexpr const char* BAG_SOURCES[] = {"get_items", "official:get_items", "official-cli:get_items"};

[[noreturn]] void refuse(std::string_view reason) { throw MaterialSupplyUnavailable(std::string(reason)); }

// A zoned time text; MSG_TIME_ZONE for one without its zone.
void zoned(const json& value) {
    if (!value.is_string() || !parse_zoned_time(value.get<std::string>())) refuse(MSG_TIME_ZONE);
}

bool is_text(const json& value, std::string_view text) { return value.is_string() && value.get_ref<const std::string&>() == text; }

bool same_fields(const json& a, const json& b, const auto& fields) {
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view f) { return value_of(a, f) == value_of(b, f); });
}

std::string unit_of(const json& item) {
    return text_is(item, "table_domain", FAKE_DOMAIN) ? "quest_fake_item_count" : "consumable_item_count";
}

// The one row of `rows` `matches` accepts, else MSG_RECIPE_UPDATED.
template <typename Match>
const json& unique_row(const json& rows, Match matches) {
    const json* found = nullptr;
    for (const json& row : array_or_empty(rows)) {
        if (!matches(row)) continue;
        if (found != nullptr) refuse(MSG_RECIPE_UPDATED);
        found = &row;
    }
    if (found == nullptr) refuse(MSG_RECIPE_UPDATED);
    return *found;
}

// The requirement's amount as its current source defines it now.
std::int64_t current_source_amount(const std::filesystem::path& data_root, const json& requirement) {
    const json& recipe = value_of(requirement, "source_recipe");
    const json& item = value_of(requirement, "item");
    const auto same_material = [&item](const json& row, std::string_view name_key) {
        return value_of(row, "raw_id") == value_of(item, "item_id") && value_of(row, name_key) == value_of(item, "name");
    };
    const json& definition = detail::current_definition(data_root, recipe);
    std::int64_t amount = 0;
    if (text_is(recipe, "kind", "native_alter")) {
        const json& material =
            unique_row(value_of(value_of(definition, "current"), "materials"), [&](const json& row) { return same_material(row, "name"); });
        amount = quantity(value_of(material, "required"), true);
    } else {
        const bool fake = text_is(item, "table_domain", FAKE_DOMAIN);
        const json& material = unique_row(value_of(definition, fake ? "fake_item_ingredients" : "consumable_ingredients"),
                                          [&](const json& row) { return same_material(row, fake ? "display_name" : "name"); });
        // Both factors are quantities, so the product fits 64 bits; the
        // quantity rule then refuses one past the 32-bit range.
        amount = quantity(json(quantity(value_of(material, "amount"), true) * quantity(value_of(recipe, "batches"), true)), true);
    }
    if (value_of(requirement, "required_quantity") != json(amount) || !text_is(requirement, "quantity_unit", unit_of(item))) {
        refuse(MSG_RECIPE_UPDATED);
    }
    return amount;
}

json make_request(const std::filesystem::path& data_root, const json& node, const PlanSnapshot& snapshot, base::Clock& clock) {
    const json& params = value_of(node, "params");
    const json& requirement = value_of(params, "material_requirement");
    if (!requirement.is_object()) refuse(MSG_RECONCILE);
    const json& parent_scope = value_of(requirement, "parent_scope");
    const json current = detail::current_scope(node, snapshot, clock);
    if (!text_is(node, "op", "inventory.hold") || !value_of(node, "objective_index").is_null() ||
        !text_is(requirement, "requirement_origin", REQUIREMENT_ORIGIN) || value_of(requirement, "quest_objective") != false ||
        !parent_scope.is_object() || !same_fields(current, parent_scope, SCOPE) || !same_fields(current, parent_scope, OWNER)) {
        refuse(MSG_RECONCILE);
    }
    const std::int64_t amount = current_source_amount(data_root, requirement);
    zoned(value_of(requirement, "source_required_at"));

    json inventory = material_inventory(data_root, value_of(requirement, "item"), snapshot, value_of(requirement, "parent_node_id"), clock);
    const json& commitment = value_of(inventory, "goal_commitment");
    // Each term is a quantity; the sum is checked by the same rule, so a
    // request past the range fails instead of wrapping.
    const std::int64_t supply = quantity(json(amount + quantity(value_of(commitment, "required_quantity"))), true);
    const json& item = value_of(inventory, "item");
    json request = {{"source", REQUEST_SOURCE},
                    {"observed_at", value_of(inventory, "observed_at")},
                    {"node_id", value_of(node, "id")},
                    {"objective_index", nullptr},
                    {"ready", true},
                    {"confirmed", true},
                    {"semantics", "inventory.hold"},
                    {"requirement_origin", REQUIREMENT_ORIGIN},
                    {"quest_objective", false},
                    {"material_state_id", value_of(requirement, "material_state_id")},
                    {"parent_node_id", value_of(requirement, "parent_node_id")},
                    {"parent_scope", parent_scope},
                    {"item", item},
                    {"item_name", value_of(item, "name")},
                    {"required_quantity", supply},
                    {"source_required_quantity", amount},
                    {"other_goal_commitment", commitment},
                    {"quantity_basis", QUANTITY_BASIS},
                    {"quantity_unit", value_of(requirement, "quantity_unit")},
                    {"identity_binding", value_of(inventory, "identity_binding")},
                    {"source_recipe", value_of(requirement, "source_recipe")},
                    {"source_refs", value_of(value_of(requirement, "source_recipe"), "source_refs")},
                    {"source_required_at", value_of(requirement, "source_required_at")},
                    {"inventory_count_completion_allowed", true},
                    {"current_inventory_evidence", inventory},
                    {"native_quest_effect_supplied", false},
                    {"missing", json::array()}};
    for (const std::string_view field : SCOPE) request[std::string(field)] = value_of(parent_scope, field);
    for (const std::string_view field : OWNER) request[std::string(field)] = value_of(parent_scope, field);
    return request;
}

}  // namespace

std::string digest(const json& value) {
    base::CanonicalStyle style;
    style.compact = true;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(value, style));
}

std::int64_t quantity(const json& value, bool positive) {
    if (!value.is_number_integer()) refuse(MSG_QUANTITY);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(QUANTITY_MAX)) refuse(MSG_QUANTITY);
    const std::int64_t n = value.get<std::int64_t>();
    if (n < (positive ? 1 : 0) || n > QUANTITY_MAX) refuse(MSG_QUANTITY);
    return n;
}

std::string item_key(const json& item) {
    const json& domain = value_of(item, "table_domain");
    const json& id = value_of(item, "item_id");
    const json& name = value_of(item, "name");
    if ((domain != CONSUMABLE_DOMAIN && domain != FAKE_DOMAIN) || !id.is_number_integer() || !name.is_string() || name.get<std::string>().empty()) {
        refuse(MSG_ITEM_IDENTITY);
    }
    return domain.get<std::string>() + ":" + std::to_string(id.get<std::int64_t>());
}

namespace detail {

const json& definition_row(const std::filesystem::path& data_root, const json& source_recipe) {
    const json* definition = nullptr;
    if (text_is(source_recipe, "kind", "native_alter")) {
        definition = &unique_row(value_of(processing::processing_recipe_bindings(data_root), "bindings"),
                                 [&](const json& row) { return value_of(row, "route_id") == value_of(source_recipe, "recipe_id"); });
    } else if (text_is(source_recipe, "kind", "native_craft")) {
        definition = &unique_row(value_of(value_of(craft::craft_sources(data_root), "recipes"), "recipes"),
                                 [&](const json& row) { return value_of(row, "id") == value_of(source_recipe, "recipe_id"); });
    } else {
        refuse(MSG_RECIPE_KIND);
    }
    return *definition;
}

const json& current_definition(const std::filesystem::path& data_root, const json& source_recipe) {
    const json& definition = definition_row(data_root, source_recipe);
    if (digest(definition) != value_text(value_of(source_recipe, "definition_digest"))) refuse(MSG_RECIPE_UPDATED);
    return definition;
}

json current_scope(const json& node, const PlanSnapshot& planned, base::Clock& clock) {
    const json& snapshot = planned.whole;
    std::optional<CurrentQuest> read;
    const CurrentQuest& quest = planned.sections ? planned.sections->current_quest : read.emplace(current_quest_of(snapshot));
    // The SCOPE fields, in its order.
    const std::array<const EvidenceValue*, SCOPE.size()> fields = {&quest.quest_id,  &quest.instance_id, &quest.accept_time,
                                                                   &quest.step_id,   &quest.step_index,  &quest.process_started_at};
    if (!quest.present || !evidence::fresh(quest.freshness, snapshot, clock) || !quest.confirmed || !is_text(quest.source, TYPED_QUEST_SOURCE) ||
        !std::all_of(fields.begin(), fields.end(), [](const EvidenceValue* f) { return !(*f)->is_null(); })) {
        refuse(MSG_OCCURRENCE_REQUIRED);
    }
    if (*quest.quest_id != value_of(node, "quest_id") || *quest.step_id != value_of(node, "step_id")) refuse(MSG_RECONCILE);
    const json& accepted = quest.accept_time;
    if (!accepted.is_number_integer() || accepted.get<std::int64_t>() <= 0) refuse(MSG_ACCEPTED);
    const json& stored = value_of(value_of(value_of(node, "params"), "material_requirement"), "parent_scope");
    if (!stored.is_null()) {
        for (std::size_t i = 0; i < SCOPE.size(); ++i) {
            if (**fields[i] != value_of(stored, SCOPE[i])) refuse(MSG_RECONCILE);
        }
    }
    const json& started = planned.sections ? *planned.sections->process_started_at : value_of(value_of(snapshot, "identity"), "process_started_at");
    if (!started.is_null() && *quest.process_started_at != started) refuse(MSG_PROCESS);
    json scope = json::object();
    for (std::size_t i = 0; i < SCOPE.size(); ++i) scope[std::string(SCOPE[i])] = **fields[i];
    for (const std::string_view field : OWNER) scope[std::string(field)] = value_of(snapshot, field);
    scope["objective_index"] = value_of(node, "objective_index");
    scope["source"] = *quest.source;
    scope["observed_at"] = *quest.observed_at;
    return scope;
}

json bag(const json& item, const PlanSnapshot& planned, base::Clock& clock) {
    const json& snapshot = planned.whole;
    std::optional<InventoryRead> read;
    const InventoryRead& inventory = planned.sections ? planned.sections->inventory : read.emplace(inventory_of(snapshot));
    const bool known_source =
        std::any_of(std::begin(BAG_SOURCES), std::end(BAG_SOURCES), [&](const char* s) { return is_text(inventory.source, s); });
    if (!evidence::fresh(inventory.freshness, snapshot, clock) || !inventory.complete || !known_source ||
        inventory.scope != "official_consumable_items_only" || !inventory.items) {
        refuse(MSG_BAG);
    }
    item_key(item);
    const json& name = value_of(item, "name");
    const json& id = value_of(item, "item_id");
    const std::string label = name.get<std::string>();
    json matched = json::array();
    std::optional<json> category;
    std::int64_t available = 0;
    for (const InventoryRow& row : *inventory.items) {
        if (!is_text(row.scope, "bag")) continue;
        const json& row_id = row.item_id;
        if (*row.name != name && row_id != id) continue;
        if (*row.name != name || (!row_id.is_null() && row_id != id)) refuse(std::string(MSG_IDENTITY_CONFLICT) + label);
        const json& row_category = row.category;
        if (row_category.is_null() || row_category == "" || (category && *category != row_category)) {
            refuse(std::string(MSG_CATEGORY) + label);
        }
        category = row_category;
        if (!row.quantity) refuse(MSG_QUANTITY);
        const std::int64_t held = quantity(json(*row.quantity));
        const std::int64_t locked = row.locked_quantity->is_null() ? 0 : quantity(row.locked_quantity);
        const std::int64_t reserved = row.reserved_quantity->is_null() ? 0 : quantity(row.reserved_quantity);
        if (locked + reserved > held) refuse(MSG_PROTECTION);
        available += held - locked - reserved;
        matched.push_back(*row.record);
    }
    json observed = item;
    observed["category"] = category ? *category : json(nullptr);
    return {{"source", *inventory.source},
            {"observed_at", inventory.observed_at ? json(*inventory.observed_at) : json()},
            {"session_id", value_of(snapshot, "session_id")},
            {"character_id", value_of(snapshot, "character_id")},
            {"available_quantity", available},
            {"item", std::move(observed)},
            {"observed_items", std::move(matched)},
            {"inventory_scope", BAG_SCOPE},
            {"identity_binding", BAG_IDENTITY},
            {"response_sha256", *inventory.response_sha256},
            {"complete_inventory", true}};
}

}  // namespace detail

json material_inventory(const std::filesystem::path& data_root, const json& item, const PlanSnapshot& snapshot, const json& parent_node_id,
                        base::Clock& clock) {
    if (text_is(item, "table_domain", FAKE_DOMAIN)) {
        return objective_inventory::fake_material_inventory(data_root, item, snapshot, parent_node_id, clock);
    }
    json record = detail::bag(item, snapshot, clock);
    json commitment = snapshot.sections ? goal_commitment_from_sections(*snapshot.sections, snapshot, item, parent_node_id, clock)
                                        : goal_commitment_for_item(snapshot, item, parent_node_id, clock);
    const std::int64_t committed = quantity(value_of(commitment, "required_quantity"));
    const std::int64_t available = record["available_quantity"].get<std::int64_t>();
    record["goal_commitment"] = std::move(commitment);
    record["uncommitted_quantity"] = std::max<std::int64_t>(0, available - committed);
    record["inventory_quantity_modified"] = false;
    return record;
}

json make_material_hold_request(const std::filesystem::path& data_root, const json& child_node, const PlanSnapshot& snapshot, base::Clock& clock) {
    try {
        return make_request(data_root, child_node, snapshot, clock);
    } catch (const std::exception& e) {
        return {{"ready", false},
                {"confirmed", false},
                {"requirement_origin", REQUIREMENT_ORIGIN},
                {"quest_objective", false},
                {"missing", json::array({e.what()})}};
    }
}

bool validate_material_request(const std::filesystem::path& data_root, const json& node, const PlanSnapshot& snapshot, const json& request,
                               base::Clock& clock) {
    try {
        const json& requirement = value_of(value_of(node, "params"), "material_requirement");
        if (!text_is(node, "op", "inventory.hold") || !value_of(node, "objective_index").is_null() || !requirement.is_object()) return false;
        if (!request.is_object() || !evidence::fresh(request, snapshot, clock) || !text_is(request, "requirement_origin", REQUIREMENT_ORIGIN) ||
            value_of(request, "quest_objective") != false || value_of(request, "native_quest_effect_supplied") != false ||
            value_of(request, "node_id") != value_of(node, "id") || value_of(request, "confirmed") != true || value_of(request, "ready") != true) {
            return false;
        }
        const json& scope = value_of(request, "parent_scope");
        if (scope != value_of(requirement, "parent_scope")) return false;
        const json current = detail::current_scope(node, snapshot, clock);
        if (!same_fields(current, scope, SCOPE) || !same_fields(current, scope, OWNER)) return false;
        for (const char* field : {"material_state_id", "source_recipe", "parent_node_id", "quantity_unit"}) {
            if (value_of(request, field) != value_of(requirement, field)) return false;
        }
        if (value_of(request, "source_required_quantity") != value_of(requirement, "required_quantity")) return false;
        const json& item = value_of(request, "item");
        const json& wanted = value_of(requirement, "item");
        if (item_key(item) != item_key(wanted) || value_of(item, "name") != value_of(wanted, "name")) return false;
        const json again = make_request(data_root, node, snapshot, clock);
        return again == request;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace torvek2::material_supply
