// Private header: only source files and other private headers include it (its record holds JSON values whole).
#pragma once
// `CraftRecipeScene`: what a recipe scroll's crafting source answers for one
// crafting recipe, the session's current crafting read and the scene
// projected from it for the recipe; the recipe the crafting sources list,
// and what the processing source's resolver left missing.

#include <nlohmann/json.hpp>

namespace torvek2::recipe_scroll {

struct CraftRecipeScene {
    nlohmann::json current;
    nlohmann::json scene;
};

// A crafting recipe as the crafting sources list it.
struct CraftRecipe {
    nlohmann::json record;
};

// What the processing scene resolver left missing for the input (its
// `input_missing`; null or empty when nothing is).
struct ProcessingSceneAnswer {
    nlohmann::json input_missing;
};

}  // namespace torvek2::recipe_scroll
