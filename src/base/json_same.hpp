#pragma once
// Comparing values as base::dump_canonical would write them.

#include <nlohmann/json_fwd.hpp>

namespace base {

// Whether dump_canonical writes the same text for `a` and for `b`, without
// writing either: 1 and 1.0, or 0.0 and -0.0, differ; 1 and 1u do not.
bool same_canonical_text(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace base
