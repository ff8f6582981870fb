#pragma once
// Normalised operands of one current objective program: the NPC, channel
// and region, interactable prop, gatherable, items with amounts, story
// boxes and group tags its typed data names, each with its declared type,
// table domain and the JSON pointer of the field it came from, and the
// optional conditions it declares. It chooses no input and proves no
// effect: `ready` says only that the normalisation is complete and every
// declared operand was read and verified. Raw values and table domains stay
// attached, so a group tag, a quest item and an inventory item never stand
// in for one another.
//
// Also the gap collector every decoded value and built program is checked
// with: every gap inside a value, as "<JSON pointer>:<reason>".
//
// Threads: pure functions over their arguments and the loaded source schema.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// The scope keys a normalisation compares, in order.
inline constexpr std::string_view OPERAND_SCOPE[] = {"quest_id",   "instance_id",     "accept_time",       "step_id",
                                                     "step_index", "objective_index", "process_started_at"};

// Limits of the gap collector's walk.
inline constexpr int OPERAND_DEPTH_LIMIT = 32;
inline constexpr std::size_t OPERAND_NODE_LIMIT = 8192;

// Every gap inside `value` (whose JSON pointer is `path`, empty for a root),
// each once, in the order a depth-first walk meets them.
std::vector<std::string> collect_operand_missing(const nlohmann::json& value, const std::string& path = "");

// The normalisation record of `program` (an objective program row); nothing
// raises, every refusal is a gap in `missing`. `expected` (null: none) must
// agree on every scope key it carries. The inputs are never changed. The
// program's client build is checked against the source schema below
// `data_root`.
nlohmann::json normalize_objective_operands(const std::filesystem::path& data_root, const nlohmann::json& program,
                                            const nlohmann::json& expected);
nlohmann::json normalize_objective_operands(const std::filesystem::path& data_root, const nlohmann::json& program);
// The same record, shared with the remembered one rather than copied; for
// readers that only look at it.
std::shared_ptr<const nlohmann::json> shared_objective_operands(const std::filesystem::path& data_root, const nlohmann::json& program,
                                                                const nlohmann::json& expected);

}  // namespace torvek2
