#pragma once
// What the quest engine may do with objective inventory facts beyond
// reading them: whether a crafting planner may start a new craft toward an
// equipment hold, what a world objective that gives a quest fake item on
// inspecting a prop binds to its world target, and the static resolution of
// the catalog's `fakeitem` tokens. None of them sends input, reads the game
// or changes a quantity: each answers from the snapshot and the data files.
//
// The equipment policy never raises: a request it cannot judge is a wait.
// The token resolution and the identity index are static only and never a
// runtime predicate of a provider or planner.
//
// Threads: pure functions over cached data files.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::objective_inventory {

inline constexpr std::string_view REQUIREMENT_SCOPE_FILE = "data/objective-inventory/requirement-scope.json";
inline constexpr std::string_view CATALOG_FILE = "data/arbeit-catalog.json";
inline constexpr std::string_view IDENTITY_INDEX_SCHEMA = "torvek.static-fakeitem-identities.v1";

// Reasons of the equipment crafting policy.
inline constexpr std::string_view MSG_HOLD_CONSTRAINTS_REQUIRED = "current_equipment_hold_constraints_required";
inline constexpr std::string_view MSG_HOLD_OUTPUT_MISMATCH = "current_equipment_hold_recipe_output_mismatch";
inline constexpr std::string_view MSG_HOLD_CONSTRAINTS_UNVERIFIED = "current_equipment_hold_constraints_unverified";
inline constexpr std::string_view MSG_HOLD_ENUM_UNVERIFIED = "current_equipment_hold_constraint_enum_unverified";
inline constexpr std::string_view MSG_OUTPUT_CONSTRAINTS_UNBOUND = "current_equipment_craft_output_constraints_unbound";
inline constexpr std::string_view MSG_EXACT_OUTPUT = "exact_equipment_output_without_optional_constraints";

// Value errors of the acquisition binding.
inline constexpr std::string_view MSG_ACQUISITION_DOMAIN = "current_fake_acquisition_exact_output_domain_required";
inline constexpr std::string_view MSG_ACQUISITION_OUTPUT = "current_fake_acquisition_source_output_ID_unresolved";

// Reasons of a token resolution.
inline constexpr std::string_view MSG_NOT_FAKEITEM = "not_a_fakeitem_token";
inline constexpr std::string_view MSG_SYMBOL_ARITY = "fakeitem_token_symbol_arity";
inline constexpr std::string_view MSG_SYMBOL_NOT_UNIQUE = "fakeitem_symbol_not_unique_in_current_QuestFakeItemSheet";

// The static descriptor scope rows ({fake: {rows: [{scope, identity}]}}),
// read once and kept. Each reader here takes the data root its documents
// are read below.
nlohmann::json requirement_scope(const std::filesystem::path& data_root);

// Whether a new craft toward the node's equipment hold may start: "waiting"
// with the first failed check's reason, or "eligible" only for the exact
// output of the static `recipe` with neither optional constraint valued. A
// constrained hold never allows a new attempt (`max_new_attempts` 0);
// receipts of crafts already sent must be reconciled either way.
nlohmann::json equipment_crafting_policy(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& recipe,
                                         const nlohmann::json& request, const nlohmann::json& snapshot,
                                         base::Clock& clock = base::system_clock());

// The acquisition binding of the node's owned InstantProp objective when it
// gives a quest fake item: the exact output, the static descriptor rows of
// the node's objective and the current stock (never the acquisition's
// effect); null for a plain interaction. std::invalid_argument
// MSG_ACQUISITION_DOMAIN or MSG_ACQUISITION_OUTPUT, and the program look-up's
// own errors.
nlohmann::json bind_fake_acquisition(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                     base::Clock& clock = base::system_clock());

// The static identity of a catalog token of kind "fakeitem" (arguments: the
// item symbol, optionally after the quest symbol; blanks trimmed): resolved
// when exactly one definition has that symbol. Never an acquisition method,
// a quantity or a stock.
nlohmann::json resolve_fakeitem_token(const std::filesystem::path& data_root, const nlohmann::json& target);

// One row per `fakeitem` token of the catalog, in catalog order, with its
// resolution; for reports only.
nlohmann::json static_fake_identity_index(const std::filesystem::path& data_root);

}  // namespace torvek2::objective_inventory
