#include "mini_torvek/life/single_processing_goal.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/adaptive_life.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

bool whole(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Names taken by works between the receipt's before-list and the rows now,
// per DisplayName.
std::map<std::string, int> removed_per_name(const json& before, const json& now) {
    const WorkCounts was = work_counts(before), is = work_counts(now);
    std::map<std::string, int> removed;
    for (const auto& [pair, n] : was) {
        const auto it = is.find(pair);
        const int gone = std::max(0, n - (it == is.end() ? 0 : it->second));
        if (gone > 0) removed[pair.second] += gone;
    }
    return removed;
}

int named_rows(const json& rows, const std::string& name) {
    int n = 0;
    for (const json& row : rows) n += row.is_object() && row.value("DisplayName", json()) == name;
    return n;
}

std::int64_t owned_count(const json& owned, const std::string& id) {
    const json value = owned.is_object() ? owned.value(id, json(0)) : json(0);
    return whole(value) ? value.get<std::int64_t>() : 0;
}

}  // namespace

GoalOptions normalize_goal(const json& goal, const json& goal_kind, const json& shortage_gather, const json& navigate) {
    const std::string kind = goal_kind.is_string() ? goal_kind.get<std::string>() : "";
    if (kind != GOAL_RUNS && kind != GOAL_QUANTITY_OUTPUT && kind != GOAL_INFINITE && kind != GOAL_REGISTER_ONLY) {
        throw MiniError(std::string(MSG_GOAL_KIND));
    }
    if (!shortage_gather.is_boolean() || !navigate.is_boolean()) throw MiniError(std::string(MSG_GOAL_OPTIONS));
    if (kind == GOAL_REGISTER_ONLY) return {std::nullopt, kind, false, true};
    if (kind == GOAL_INFINITE || (kind == GOAL_RUNS && goal.is_null())) {
        return {std::nullopt, std::string(GOAL_INFINITE), shortage_gather.get<bool>(), navigate.get<bool>()};
    }
    if (!whole(goal) || goal.get<std::int64_t>() < 1 || goal.get<std::int64_t>() > MAX_SINGLE_TARGET) {
        throw MiniError(std::string(MSG_GOAL_RANGE));
    }
    return {goal.get<std::int64_t>(), kind, shortage_gather.get<bool>(), navigate.get<bool>()};
}

std::string output_name(const json& recipe) { return display_name(recipe.value("id", ""), recipe.value("name", "")); }

int work_amount(const json& rows, const json& recipe) { return named_rows(rows, work_name(recipe)); }

std::int64_t inventory_quantity(const json& inventory, const std::string& name) {
    if (!inventory.is_array()) throw MiniError(std::string(MSG_OUTPUT_LIST));
    std::set<std::string> categories;
    std::int64_t total = 0;
    for (const json& row : inventory) {
        if (!row.is_object() || row.value("DisplayName", json()) != name) continue;
        const std::string location = row.value("Location", "");
        const json count = row.value("Count", json()), locked = row.value("IsLocked", json());
        if ((location != "inventory" && location != "character_storage" && location != "account_storage") || !whole(count) ||
            count.get<std::int64_t>() < 0 || !locked.is_boolean()) {
            throw MiniError(std::string(MSG_OUTPUT_ROW) + name);
        }
        if (const auto it = row.find("Category"); it != row.end()) categories.insert(it->dump());
        if (!locked.get<bool>()) total += count.get<std::int64_t>();
    }
    if (categories.size() > 1) throw MiniError(std::string(MSG_OUTPUT_CATEGORY) + name);
    return total;
}

std::int64_t output_quantity(const json& inventory, const json& recipe) {
    return inventory_quantity(inventory, output_name(recipe));
}

json registration_updates(const json& receipt, const json& rows, int changed) {
    const json sub = receipt.value("single_registration", json());
    if (!sub.is_object()) return json::object();
    json owned = sub.value("owned_before", json::object());
    if (!owned.is_object()) owned = json::object();
    const std::string id = receipt.value("recipe", "");
    const std::int64_t listed = named_rows(rows, sub.value("display_name", ""));
    owned[id] = std::min<std::int64_t>(owned_count(owned, id) + std::max(0, changed), listed);
    return {{"processing_owned", owned}};
}

json collection_updates(const json& receipt, const json& rows, const std::function<json()>& inventory_reader) {
    const json sub = receipt.value("single_goal", json());
    if (!sub.is_object()) return json::object();
    const std::map<std::string, int> removed = removed_per_name(receipt.value("before_works", json::array()), rows);
    const auto removed_of = [&](const std::string& name) {
        const auto it = removed.find(name);
        return it == removed.end() ? 0 : it->second;
    };
    const json owned_before = sub.value("owned_before", json::object());
    const json recipe = sub.value("recipe", json::object());
    const std::string target = recipe.value("id", "");
    const std::int64_t credited = std::min<std::int64_t>(owned_count(owned_before, target), removed_of(sub.value("display_name", "")));
    json owned_after = json::object();
    const json owned_names = sub.value("owned_names", json::object());
    for (const auto& [id, name] : owned_names.items()) {
        const std::string work = name.is_string() ? name.get<std::string>() : "";
        owned_after[id] = std::min<std::int64_t>(std::max<std::int64_t>(0, owned_count(owned_before, id) - removed_of(work)),
                                                 named_rows(rows, work));
    }
    const std::int64_t collected = sub.value("target_collected_before", std::int64_t{0}) + credited;
    std::int64_t produced = sub.value("produced_before", std::int64_t{0});
    const json output_before = sub.value("output_before", json());
    if (credited > 0 && whole(output_before) && inventory_reader) {
        produced += std::max<std::int64_t>(0, output_quantity(inventory_reader(), recipe) - output_before.get<std::int64_t>());
    }
    const bool quantity = sub.value("goal_kind", "") == GOAL_QUANTITY_OUTPUT;
    return {{"target_collected", collected},
            {"produced", produced},
            {"processing_owned", owned_after},
            {"completed", quantity ? produced : collected}};
}

}  // namespace mini_torvek::life
