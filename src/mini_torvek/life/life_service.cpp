#include "mini_torvek/life/life_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek::life {
namespace {

std::int64_t whole(const nlohmann::json& run, const char* key, std::int64_t fallback) {
    const auto it = run.find(key);
    return it != run.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

void check_gather_goal(std::string_view goal_kind, const std::optional<std::string>& output_item) {
    if (goal_kind != GOAL_ACTIONS && goal_kind != GOAL_QUANTITY) throw MiniError(MSG_UNKNOWN_GOAL_KIND);
    if (goal_kind == GOAL_QUANTITY &&
        (!output_item || std::all_of(output_item->begin(), output_item->end(),
                                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))) {
        throw MiniError(MSG_QUANTITY_NEEDS_ITEM);
    }
}

std::string gather_signature(std::optional<std::int64_t> goal, std::string_view goal_kind, std::string_view node,
                             const std::optional<std::string>& output_item,
                             const std::optional<std::string>& queue_task_id) {
    nlohmann::json identity{{"goal", goal ? nlohmann::json(*goal) : nlohmann::json(nullptr)},
                            {"goal_kind", goal_kind},
                            {"node", node},
                            {"output_item", output_item ? nlohmann::json(*output_item) : nlohmann::json(nullptr)}};
    if (queue_task_id) identity["queue_task_id"] = *queue_task_id;
    return base::dump_canonical(identity, {.compact = false, .ensure_ascii = false});
}

bool should_stop_gather(std::int64_t completed, std::int64_t receipt_count, std::int64_t native_goal,
                        std::optional<std::int64_t> requested_goal) {
    return requested_goal && completed + receipt_count >= *requested_goal && receipt_count > 0 &&
           receipt_count < native_goal;
}

std::int64_t quantity_progress(const nlohmann::json& run, std::int64_t current_quantity) {
    const std::int64_t progress = whole(run, "completed", 0);
    const std::int64_t previous =
        whole(run, "last_quantity", whole(run, "current_quantity", whole(run, "baseline_quantity", 0) + progress));
    return progress + std::max<std::int64_t>(0, current_quantity - previous);
}

}  // namespace mini_torvek::life
