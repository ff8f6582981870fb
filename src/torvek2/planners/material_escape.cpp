#include "torvek2/planners/material_escape.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/core/records.hpp"

namespace torvek2::material_escape {

using nlohmann::json;

namespace {

[[noreturn]] void handler_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void handler_refuse(std::string_view text) { throw mini_torvek::MemoryValueError(std::string(text)); }

}  // namespace

json select_primary_handler(const std::vector<json>& rows) {
    const json* best = nullptr;
    std::pair<std::int64_t, std::int64_t> best_order{0, 0};
    bool tied = false;
    for (const json& row : rows) {
        if (value_of(row, "tag_comparison_verified") == true && value_of(row, "tag_matches") == false) continue;
        if (value_of(row, "back_tag_verified") != true) handler_pending(MSG_TAG_UNAVAILABLE);
        if (value_of(row, "tag_matches") != true || value_of(row, "active_in_hierarchy") == false) continue;
        if (!value_of(row, "active_in_hierarchy").is_boolean()) handler_pending(MSG_ACTIVE_UNAVAILABLE);
        if (value_of(row, "lossy_scale_threshold_verified") != true) handler_pending(MSG_SCALE_UNVERIFIED);
        const json& scale = value_of(row, "lossy_scale");
        if (!scale.is_array() || scale.size() != 3) handler_refuse(MSG_INVALID_SCALE);
        double squared = 0;
        for (const json& v : scale) {
            if (!v.is_number() || !std::isfinite(v.get<double>())) handler_refuse(MSG_INVALID_SCALE);
            squared += v.get<double>() * v.get<double>();
        }
        if (squared < NEGLIGIBLE_SCALE_SQUARED) continue;
        const json& disposed = value_of(row, "disposed");
        if (disposed == true) continue;
        if (!disposed.is_boolean()) handler_pending(MSG_LIFECYCLE_UNAVAILABLE);
        const json& sorting = value_of(row, "sorting_order");
        const json& depth = value_of(row, "depth");
        if (!sorting.is_number_integer() || !depth.is_number_integer()) handler_refuse(MSG_SORT_DEPTH);
        const std::pair<std::int64_t, std::int64_t> order{sorting.get<std::int64_t>(), depth.get<std::int64_t>()};
        if (best == nullptr || order > best_order) {
            best = &row;
            best_order = order;
            tied = false;
        } else if (order == best_order) {
            tied = true;
        }
    }
    if (best == nullptr) handler_pending(MSG_NO_HANDLER);
    if (tied) handler_pending(MSG_EQUAL_ORDER);
    return *best;
}

}  // namespace torvek2::material_escape
