#pragma once
// Decisions over a crafting read, without further process reads: the model
// view of a captured MMML view model (Model), the crafting stage and the
// click target of the next step for one recipe (scene_from_crafting), the
// detail screen's materials joined to the recipe's ingredients, and what is
// needed to scroll a recipe row into view (recipe_model_identity,
// observe_recipe_rows). Rectangles are [x, y, width, height] in client
// pixels unless named otherwise; layout rectangles (`rect_ui`) are in UI
// units and become pixels times the layout's scale.
//
// Threads: pure functions over values; no state.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/route_geometry.hpp"

namespace mini_torvek {

// Read-only view of a model capture ({root_element_id, rows}).
class Model {
public:
    // MemoryValueError "duplicate_craft_model_element" for two rows of one id.
    explicit Model(const nlohmann::json& capture);

    std::int32_t root() const { return root_; }
    bool has(std::int32_t id) const { return rows_.contains(id); }
    // The element's attribute values (an empty object for an absent id).
    const nlohmann::json& values(std::int32_t id) const;
    // The element an element-reference value refers to.
    std::optional<std::int32_t> ref(std::int32_t id, const std::string& name) const;
    std::optional<std::int32_t> path(std::int32_t id, const std::vector<std::string>& names) const;
    std::vector<std::int32_t> children(std::int32_t id) const;
    std::vector<std::int32_t> list(std::int32_t id, const std::string& name) const;
    // The data element: the root's uiData, or the root.
    std::int32_t data() const;

private:
    std::int32_t root_ = 0;
    std::map<std::int32_t, const nlohmann::json*> rows_;
};

// True when values[key] is an event with event_present true.
namespace detail {
bool event(const nlohmann::json& values, const std::string& key = "onclick");
}  // namespace detail

// Which click targets a crafting scene offers: the native UI reader's rule
// (a native geometry proof required, runtime-disabled candidates skipped) or
// the quest engine's craft observer rule (the laid-out rectangle inside the
// viewport alone; a dead click becomes a wait in its planners).
enum class CraftTargetRule { NativeProof, LayoutOnly };

nlohmann::json scene_from_crafting(const nlohmann::json& current, const nlohmann::json& recipe, const ClientSize& viewport,
                                   const nlohmann::json* craft = nullptr, CraftTargetRule rule = CraftTargetRule::NativeProof);
// (material rows, missing reasons).
std::pair<nlohmann::json, nlohmann::json> material_requirements(const nlohmann::json& scene, const nlohmann::json& recipe);
// What material_requirements decides, without its rows: whether every
// material row was made (no missing reason), and whether one of them is
// short (a positive `shortage`).
struct MaterialFacts {
    bool complete = false;
    bool shortage = false;
};
MaterialFacts material_facts(const nlohmann::json& scene, const nlohmann::json& recipe);
namespace detail {
// A click target, or null.
nlohmann::json rect_target(const nlohmann::json& layout, const nlohmann::json& candidate, const std::string& role,
                           const ClientSize& viewport, CraftTargetRule rule = CraftTargetRule::NativeProof);
// The layout's candidates with that tag, in layout order.
std::vector<const nlohmann::json*> tagged(const nlohmann::json& layout, const std::string& tag);
// The hub's category titles under which the recipe is listed (the craft
// section's subcategories of the recipe's facility and display group).
std::set<std::string> category_titles(const nlohmann::json& sources, const nlohmann::json& recipe);
// SHA-256 hex of the value's canonical JSON (sorted keys, compact, ASCII).
std::string digest(const nlohmann::json& value);
// The intersection of two [x, y, width, height] lists, or null.
nlohmann::json intersection(const nlohmann::json& a, const nlohmann::json& b);
}  // namespace detail
// Descriptor rows {element_id, values, item_data} of a panel's recipe list.
nlohmann::json recipe_model_identity(const nlohmann::json& panel, const std::string& family, int source_function);
// (scroll parent candidate, scroll observation, clip); stores the
// observation in the scene as scroll_observation.
std::tuple<nlohmann::json, nlohmann::json, nlohmann::json> observe_recipe_rows(nlohmann::json& scene, const nlohmann::json& panel,
                                                                                const nlohmann::json& frame,
                                                                                const nlohmann::json& target_index,
                                                                                const std::vector<std::string>& row_tags, int source_function);

}  // namespace mini_torvek
