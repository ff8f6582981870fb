#pragma once
// The crafting screens read with native geometry, as scene rows for crafting
// the travel snack: the crafting tab, the food category, the recipe row, the
// quantity field and the craft button, and the wheel-scroll rows that bring
// the food category or the recipe row into view; at the recipe detail the
// product count bounds and the quantity field's state. Every rectangle comes
// from the crafting scene over natively measured controls; no list position
// is assumed.
//
// A role whose action is missing, or whose rectangle leaves the safe area,
// is absent from the rows (the source scene's `missing` names why);
// MapReadPending means observe again.
//
// Threads: the collect call owns its session for its duration; the
// calculation is pure.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/memory/craft_read.hpp"

namespace mini_torvek {

class RouteWindow;
struct UiRouteSnapshot;

// The one recipe row of the craft section's recipe data (the shipped
// section when null); "Unique source traveler snack recipe required"
// otherwise.
const nlohmann::json& snack_recipe(const nlohmann::json* craft = nullptr);

using CraftSessionFactory = std::function<std::unique_ptr<CurrentCraftSession>(std::uint32_t pid, std::stop_token stop)>;

// The crafting read of the window's process with native rows for the
// snapshot's client size and its read frame as `frame`, on a session of its
// own that is closed on every path.
nlohmann::json collect_current_craft(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop = {},
                                     const CraftSessionFactory& session_factory = {});

// The snack result of a crafting read: stage, rows, quantity,
// selected_recipe_id, recipe_id and source_scene, and at the detail the
// product count bounds and the quantity field's state. `craft` is the craft
// section (the shipped one when null).
nlohmann::json calculate_current_snack(const CanvasContext& context, const nlohmann::json& current, const nlohmann::json* craft = nullptr);

}  // namespace mini_torvek
