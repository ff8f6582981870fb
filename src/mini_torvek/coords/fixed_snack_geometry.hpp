#pragma once
// The measured travel-snack table as the scene `snack.fixed` of the prepared
// route pool, and the snack names it reads: `CRAFT_TAPE`, `CRAFT_COUNT`,
// `COUNT_BLUR`, `CRAFT_BUTTON`, `CRAFT_ACK` and `FIXED_OCR_REGIONS`, each the
// execution-rules geometry "snack." + name.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class RuleSnapshot;

class RouteCompiler;

inline constexpr std::string_view SNACK_GEOMETRY_NAMES[] = {"CRAFT_TAPE", "CRAFT_COUNT", "COUNT_BLUR",
                                                           "CRAFT_BUTTON", "CRAFT_ACK", "FIXED_OCR_REGIONS"};

// The value of one of the six names; std::invalid_argument for another name,
// the rules' geometry error when the value is missing.
nlohmann::json snack_geometry_value(const RuleSnapshot& rules, std::string_view name);

// Declares and adds `snack.fixed` on a PC 70 canvas of a fixed-profile size
// within 0.035 of 16:9. The routes `snack.select.fixed` (default: a click on
// each point of CRAFT_TAPE) and `snack.count.fixed` (default: click
// CRAFT_COUNT, type "10", click COUNT_BLUR) give one role per click step:
// route name + "." + the step's index among all steps. A route step is
// {"kind": "click", "target": point or region} or any other kind, which
// takes an index but no role.
void compile_fixed_snack(RouteCompiler& compiler);

}  // namespace mini_torvek
