#include "mini_torvek/life/multi_processing_plan.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/life/adaptive_life.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

constexpr std::string_view STOCK_LOCATIONS[] = {"inventory", "character_storage", "account_storage"};

// A whole number (never a boolean) within the bounds, else the labelled
// range message.
std::int64_t bounded(const json& value, const std::string& label, std::int64_t minimum, std::int64_t maximum) {
    const bool whole = value.is_number_integer() || value.is_number_unsigned();
    if (whole && !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(maximum))) {
        const std::int64_t n = value.get<std::int64_t>();
        if (n >= minimum && n <= maximum) return n;
    }
    throw MiniError(label + ": " + thousands(static_cast<long long>(minimum)) + "~" +
                    thousands(static_cast<long long>(maximum)) + std::string(MSG_INTEGER_RANGE));
}

// The catalog's recipes by id, in catalog order.
struct Recipes {
    std::vector<ProcessingRecipe> rows;
    std::map<std::string, std::size_t> by_id;
};

Recipes catalog_recipes() {
    Recipes out;
    for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
        ProcessingRecipe recipe = ProcessingRecipe::read(json::parse(row.dump()));
        if (recipe.id) out.by_id.emplace(*recipe.id, out.rows.size());
        out.rows.push_back(std::move(recipe));
    }
    return out;
}

struct Material {
    std::string name;
    std::int64_t required = 0;
};

// A catalog row's materials; a malformed row cannot be planned on.
std::vector<Material> materials_of(const ProcessingRecipe& recipe) {
    const std::optional<std::vector<GivenMaterial>> rows = recipe.given_materials();
    if (!rows) throw MiniError(MSG_SUPPLY_TARGET);
    std::vector<Material> out;
    for (const GivenMaterial& row : *rows) {
        if (!row.name.is_string()) throw MiniError(MSG_SUPPLY_TARGET);
        const json& required = row.required;
        if (!(required.is_number_integer() || required.is_number_unsigned()) || required.get<std::int64_t>() < 1) {
            throw MiniError(MSG_SUPPLY_TARGET);
        }
        out.push_back({row.name.get<std::string>(), required.get<std::int64_t>()});
    }
    return out;
}

struct Sources {
    std::map<std::string, std::string> gather_nodes;
    std::map<std::string, std::vector<std::string>> recipe_candidates;
};

Sources supply_sources(const RuleSnapshot& rules) {
    const json record = execution_rules::value(rules, "processing.supply.sources", json());
    const auto refuse = [] { return MiniError(MSG_SUPPLY_RULES); };
    if (!record.is_object()) throw refuse();
    const json nodes = record.value("gather_nodes", json()), candidates = record.value("recipe_candidates", json());
    if (!nodes.is_object() || !candidates.is_object()) throw refuse();
    Sources out;
    for (const auto& [item, node] : nodes.items()) {
        if (!node.is_string() || node.get<std::string>().empty()) throw refuse();
        out.gather_nodes.emplace(item, node.get<std::string>());
    }
    for (const auto& [item, ids] : candidates.items()) {
        if (!ids.is_array()) throw refuse();
        std::vector<std::string>& list = out.recipe_candidates[item];
        for (const json& id : ids) {
            if (!id.is_string()) throw refuse();
            list.push_back(id.get<std::string>());
        }
    }
    return out;
}

// One planning pass: the working stock and the plan being built.
class Planner {
public:
    Planner(Recipes recipes, Sources sources, std::map<std::string, std::int64_t> stock)
        : recipes_(std::move(recipes)), sources_(std::move(sources)), stock_(std::move(stock)) {}

    void produce(const ProcessingRecipe& recipe, std::int64_t batches, std::vector<std::string> path, std::string_view role) {
        const std::string id = recipe.id_text();
        path.push_back(id);
        for (const Material& m : materials_of(recipe)) consume(m.name, m.required * batches, path);
        stages_.push_back({{"recipe_id", id}, {"jobs", batches}, {"role", role}});
        stock_[output_name(recipe)] += output_per_batch(recipe) * batches;
    }

    json finish(std::int64_t target_jobs) {
        std::vector<std::string> blocked = blocked_;
        for (const std::string& item : missing_order_) {
            blocked.push_back(item + " " + thousands(static_cast<long long>(missing_.at(item))) + std::string(BLOCKED_MISSING));
        }
        std::vector<std::string> unique;
        for (const std::string& text : blocked) {
            if (std::find(unique.begin(), unique.end(), text) == unique.end()) unique.push_back(text);
        }
        std::stable_partition(gather_order_.begin(), gather_order_.end(),
                              [](const std::string& item) { return item == FIRST_GATHER_ITEM; });
        json gathers = json::array();
        for (const std::string& item : gather_order_) {
            gathers.push_back({{"node_id", sources_.gather_nodes.at(item)}, {"item", item}, {"quantity", gathers_.at(item)}});
        }
        json requirements = json::object();
        for (const auto& [item, amount] : requirements_) requirements[item] = amount;
        return {{"stages", stages_},
                {"gathers", gathers},
                {"blocked", unique},
                {"target_jobs", target_jobs},
                {"requirements", requirements}};
    }

private:
    void consume(const std::string& item, std::int64_t amount, const std::vector<std::string>& path) {
        requirements_[item] += amount;
        std::int64_t& held = stock_[item];
        const std::int64_t taken = std::min(held, amount);
        held -= taken;
        const std::int64_t shortage = amount - taken;
        if (shortage == 0) return;

        const auto listed = sources_.recipe_candidates.find(item);
        struct Candidate {
            const ProcessingRecipe* recipe;
            std::int64_t available;
        };
        std::vector<Candidate> candidates;
        if (listed != sources_.recipe_candidates.end()) {
            for (const std::string& id : listed->second) {
                const auto at = recipes_.by_id.find(id);
                if (at == recipes_.by_id.end()) continue;
                const ProcessingRecipe& recipe = recipes_.rows[at->second];
                if (output_name(recipe) != item || std::find(path.begin(), path.end(), id) != path.end()) continue;
                candidates.push_back({&recipe, availability(recipe)});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(), [shortage](const Candidate& a, const Candidate& b) {
            return std::pair(a.available >= shortage, a.available > 0) > std::pair(b.available >= shortage, b.available > 0);
        });
        const bool gatherable = sources_.gather_nodes.count(item) > 0;
        if (!candidates.empty() && (candidates.front().available > 0 || !gatherable)) {
            const ProcessingRecipe& producer = *candidates.front().recipe;
            const std::int64_t per = output_per_batch(producer);
            produce(producer, (shortage + per - 1) / per, path, "intermediate");
            stock_[item] -= shortage;
        } else if (gatherable) {
            if (!gathers_.count(item)) gather_order_.push_back(item);
            gathers_[item] += shortage;
        } else if (listed != sources_.recipe_candidates.end() && !listed->second.empty()) {
            blocked_.push_back(item + std::string(BLOCKED_CYCLE));
        } else {
            if (!missing_.count(item)) missing_order_.push_back(item);
            missing_[item] += shortage;
        }
    }

    // The units the recipe could make from the stock now.
    std::int64_t availability(const ProcessingRecipe& recipe) {
        std::optional<std::int64_t> batches;
        for (const Material& m : materials_of(recipe)) {
            const auto held = stock_.find(m.name);
            const std::int64_t n = held == stock_.end() ? 0 : held->second / m.required;
            batches = batches ? std::min(*batches, n) : n;
        }
        return batches.value_or(0) * output_per_batch(recipe);
    }

    Recipes recipes_;
    Sources sources_;
    std::map<std::string, std::int64_t> stock_;
    json stages_ = json::array();
    std::vector<std::string> blocked_;
    std::map<std::string, std::int64_t> requirements_, gathers_, missing_;
    std::vector<std::string> gather_order_, missing_order_;
};

}  // namespace

std::string output_name(const ProcessingRecipe& recipe) {
    if (!recipe.name) throw MiniError(MSG_OUTPUT_NAME);
    return display_name(recipe.id_text(), *recipe.name);
}

std::int64_t output_per_batch(const ProcessingRecipe& recipe) {
    return bounded(recipe.output_per_batch, "관측 산출 수량", 1, MAX_OUTPUT_PER_BATCH);
}

std::int64_t output_per_batch(const std::optional<ProcessingRecipe>& recipe) {
    if (!recipe) throw MiniError(MSG_OUTPUT_PER_BATCH);
    return output_per_batch(*recipe);
}

std::map<std::string, std::int64_t> inventory_counts(const json& stock) {
    if (!stock.is_array()) throw MiniError(MSG_STOCK_LIST);
    std::set<std::string> known;
    for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
        const ProcessingRecipe recipe = ProcessingRecipe::read(json::parse(row.dump()));
        known.insert(output_name(recipe));
        for (const Material& m : materials_of(recipe)) known.insert(m.name);
    }
    std::map<std::string, std::int64_t> counts;
    std::map<std::string, json> categories;
    for (const json& row : stock) {
        if (!row.is_object()) throw MiniError(MSG_STOCK_ROW);
        const json name_value = row.value("DisplayName", json());
        if (!name_value.is_string() || name_value.get<std::string>().empty()) throw MiniError(MSG_STOCK_NAME);
        const std::string name = name_value.get<std::string>();
        if (!known.count(name)) continue;
        const std::string location = row.value("Location", json()).is_string() ? row["Location"].get<std::string>() : "";
        if (std::find(std::begin(STOCK_LOCATIONS), std::end(STOCK_LOCATIONS), location) == std::end(STOCK_LOCATIONS)) {
            throw MiniError(std::string(MSG_STOCK_LOCATION) + name);
        }
        const std::int64_t count = bounded(row.value("Count", json()), "재료 수량 " + name, 0, MAX_STOCK_COUNT);
        const json locked = row.value("IsLocked", json());
        if (!locked.is_boolean()) throw MiniError(std::string(MSG_STOCK_LOCKED) + name);
        const json category = row.value("Category", json());
        if (!category.is_null() && !category.is_string()) throw MiniError(std::string(MSG_STOCK_CATEGORY) + name);
        // Two items that share a name are never added up, locked or not.
        const auto [seen, fresh] = categories.emplace(name, category);
        if (!fresh && seen->second != category) throw MiniError(std::string(MSG_STOCK_CATEGORY_CLASH) + name);
        if (locked.get<bool>()) continue;
        counts[name] = bounded(json(counts[name] + count), "재료 합계 " + name, 0, MAX_STOCK_COUNT);
    }
    std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
    return counts;
}

json plan_recipe_supply(const RuleSnapshot& rules, const ProcessingRecipe& target, const json& stock, const json& requested) {
    Sources sources = supply_sources(rules);
    Recipes recipes = catalog_recipes();
    const std::string id = target.id_text();
    const auto at = recipes.by_id.find(id);
    if (at == recipes.by_id.end() || recipes.rows[at->second] != target) throw MiniError(MSG_SUPPLY_TARGET);
    const std::int64_t jobs = bounded(requested, "수급 준비 작업 수", 0, MAX_SUPPLY_JOBS);
    Planner planner(std::move(recipes), std::move(sources), inventory_counts(stock));
    if (jobs > 0) planner.produce(target, jobs, {}, "target");
    return planner.finish(jobs);
}

}  // namespace mini_torvek::life
