#pragma once
// One execution-rules document: its strict reading and every check of its
// members (in the order the rules list them), and the snapshot it makes when
// layered on another. Pure functions of their arguments; any thread. The
// manager that watches the files and adopts their snapshots is
// store/execution_rules.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {

inline constexpr std::size_t MAX_RULE_DOCUMENT_BYTES = 4'194'304;
inline constexpr std::size_t MAX_ROUTE_STEPS = 256;
inline constexpr std::size_t MAX_RULE_KEY_LENGTH = 160;

// Module-level operations, named like the module so that short names such as
// `number` and `decode` stay unambiguous at the call site.
namespace execution_rules {

// ---- documents ----

// The validated document of raw file bytes or text (a leading BOM is accepted).
nlohmann::json decode(std::string_view raw);
// The same document, or ExecutionRuleError with the first failure.
const nlohmann::json& validate(const nlohmann::json& document);
// The document layered on `base` (or on nothing).
RuleSnapshotPtr snapshot_from(const nlohmann::json& document, const RuleSnapshotPtr& base = nullptr);
// Values whose key starts with "coordinates.", "layout." or
// "life.gather.calibration.", or ends with ".padding_ui".
nlohmann::json geometry_values(const RuleSnapshot& snapshot);

}  // namespace execution_rules

}  // namespace mini_torvek
