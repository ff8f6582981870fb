// Private header: only source files and other private headers include it (its record holds JSON values whole).
#pragma once
// `CraftRecipeScene`: what a recipe scroll's crafting source answers for one
// crafting recipe, the session's current crafting read and the scene
// projected from it for the recipe.

#include <nlohmann/json.hpp>

namespace torvek2::recipe_scroll {

struct CraftRecipeScene {
    nlohmann::json current;
    nlohmann::json scene;
};

}  // namespace torvek2::recipe_scroll
