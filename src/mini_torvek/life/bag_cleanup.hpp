#pragma once
// Material bag cleanup, as far as built: the stock a cleanup may sell or
// discard, read from the game tool's item rows. Only unlocked units in the
// bag count; storage never does.
//
// Threads: pure functions.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek::life {

// The checked cleanup parameters {kind, name, category, keep} plus
// `before_count` (the material's units in the bag, locked ones included; 0
// when it has none), `locked` and `quantity` = min(max(0, before_count -
// keep), before_count - locked). MiniError for bad parameters or rows.
nlohmann::json sale_stock(const nlohmann::json& rows, const std::string& name, const std::string& category,
                          std::int64_t keep);

}  // namespace mini_torvek::life
