#pragma once
// The quest engine's static inventory of how each graph operator is
// implemented, kept apart from any run and any claim of success in the game:
// a profile per compiled operator, the one operator that exists only at run
// time, and the capabilities that tie engine modules and data files to the
// operators and requirement ids they serve. Both reports are pure functions
// of these constant tables and of the catalog compiled afresh on every call;
// nothing here reads the game or writes a file.
//
// Threads: any.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/run/implementation_profiles.hpp"

namespace torvek2 {

inline constexpr std::string_view COVERAGE_SCHEMA = "torvek.arbeit-implementation-coverage.v1";
inline constexpr std::string_view MSG_OPERATOR_COVERAGE = "New graph operator needs explicit implementation coverage";
inline constexpr std::string_view COVERAGE_MEANING =
    "Code/source coverage only; no game execution or present server fact is claimed.";
inline constexpr std::string_view RUNTIME_QUEST_BINDING =
    "Current typed occurrence join required; not inferred from static catalog hints";
inline constexpr std::string_view IMPACT_REQUIRED_ACTION =
    "Invalidate affected prepared coordinates and plans; reconcile saved occurrence and effects against the new source lock before resume.";

// Sources of a capability: engine modules (a changed source file of that
// module), module-name prefixes, and data path prefixes matched character
// for character. `all_operators`: every compiled and runtime operator.
struct Capability {
    std::string_view key;
    std::vector<std::string_view> modules;
    std::vector<std::string_view> module_prefixes;
    std::vector<std::string_view> data_prefixes;
    std::vector<std::string_view> operators;
    bool all_operators;
    std::vector<std::string_view> requirements;
};

extern const std::vector<Capability> CAPABILITIES;

// The counts of one compiled catalog; every text of the report is a constant
// of the tables, so the report document is written only when asked for.
struct CoverageReport {
    std::size_t graphs = 0;
    std::shared_ptr<const nlohmann::json> denominator;  // the compiled bundle's
    std::vector<std::int64_t> nodes;                    // per PROFILES row, in its order

    // The report document: schema, denominator, rows, runtime rows, groups.
    nlohmann::json to_json() const;
};

// The coverage report over the catalog document (arbeit-catalog.json form);
// std::invalid_argument MSG_OPERATOR_COVERAGE when the compiled operators and
// PROFILES differ in either direction. The overload without a catalog reads
// the one under the engine root.
CoverageReport coverage(const nlohmann::json& catalog);
CoverageReport coverage();

// Which capabilities, operators, quests and requirements the changed paths
// touch; an unmatched path is listed as unclassified, never refused.
nlohmann::json update_impact(const std::vector<std::string>& changed_paths, const nlohmann::json& catalog);
nlohmann::json update_impact(const std::vector<std::string>& changed_paths);

}  // namespace torvek2
