#include "torvek2/snapshot/selected_quest.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {
namespace selection_detail {

// A whole number given as a number or as its decimal text.
std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
    if (const auto v = base::integer_value(value)) return v;
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

}  // namespace selection_detail
}  // namespace

std::optional<std::string> selection_error(const nlohmann::json& selection, const nlohmann::json& snapshot) {
    using nlohmann::json;
    if (value_text(value_of(snapshot, "character_id")) != value_text(value_of(selection, "character_id"))) {
        return "selected_character_changed";
    }
    const json& read = value_of(snapshot, "quest_state_read");
    if (!flag_is_true(read, "ok")) return "selected_quest_current_read_unavailable";
    const auto quest_id = selection_detail::whole_number(value_of(selection, "quest_id"));
    std::vector<const json*> rows;
    for (const char* key : {"offers", "current_quests", "state_proofs"}) {
        for (const json& row : array_or_empty(value_of(read, key))) {
            const auto id = selection_detail::whole_number(value_of(row, "quest_id"));
            if (quest_id && id && *id == *quest_id) rows.push_back(&row);
        }
    }
    const json& instance = value_of(selection, "instance_id");
    const json& accepted = value_of(selection, "accepted_at");
    if (!is_blank(instance)) {
        std::vector<const json*> kept;
        for (const json* row : rows) {
            const bool same_instance = value_text(value_of(*row, "instance_id")) == value_text(instance);
            const bool completed_then = text_is(*row, "state", "completed") && !is_blank(accepted) && value_of(*row, "accept_time") == accepted;
            if (same_instance || completed_then) kept.push_back(row);
        }
        rows = std::move(kept);
    }
    if (!is_blank(accepted)) {
        std::vector<const json*> kept;
        for (const json* row : rows) {
            if (value_of(*row, "accept_time") == accepted) kept.push_back(row);
        }
        rows = std::move(kept);
    }
    if (rows.empty()) return "selected_quest_occurrence_not_current";
    return std::nullopt;
}

}  // namespace torvek2
