#include "torvek2/records/evidence.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2::evidence {
namespace {

// A text member read in place (freshness is checked on every record of every tick).
std::optional<std::string_view> evidence_text(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

}  // namespace

base::WallTime stamp(std::string_view text) { return read_time(text, {.zone_missing = TIMEZONE_REQUIRED, .unreadable = "invalid_timestamp"}); }

bool within_window(base::WallTime now, base::WallTime observed) {
    const auto age = now - observed;
    return age >= -std::chrono::duration_cast<base::WallTime::duration>(MAX_AHEAD) &&
           age <= std::chrono::duration_cast<base::WallTime::duration>(MAX_AGE);
}

bool fresh(const nlohmann::json& record, const nlohmann::json& snapshot, base::Clock& clock) {
    if (!record.is_object()) return false;
    // Each member is looked up once: this runs on every record of every tick.
    if (const auto it = record.find("fresh"); it != record.end() && it->is_boolean() && !it->get<bool>()) return false;
    if (const auto certainty = evidence_text(record, "certainty")) {
        if (*certainty == "unknown" || *certainty == "uncertain" || *certainty == "conflicting") return false;
    }
    const nlohmann::json* source = base::find_member(record, "source");
    if (source == nullptr) source = base::find_member(record, "observation_source");
    if (source == nullptr || !source->is_string() || source->get_ref<const std::string&>().empty()) return false;
    try {
        const nlohmann::json* observed_text = base::find_member(record, "observed_at");
        if (observed_text == nullptr) observed_text = base::find_member(record, "captured_at");
        if (observed_text == nullptr || !observed_text->is_string()) return false;
        const base::WallTime observed = stamp(observed_text->get_ref<const std::string&>());
        base::WallTime now = clock.utc_now();
        if (const nlohmann::json* now_text = base::find_member(snapshot, "now")) {
            if (!now_text->is_string()) return false;
            now = stamp(now_text->get_ref<const std::string&>());
        }
        if (!within_window(now, observed)) return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    const nlohmann::json* session = base::find_member(snapshot, "session_id");
    const nlohmann::json* character = base::find_member(snapshot, "character_id");
    const auto text = [](const nlohmann::json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); };
    if (!text(session) || !text(character)) return false;
    return value_of(record, "session_id") == *session && value_of(record, "character_id") == *character;
}

std::string earlier_time(const nlohmann::json& a, const nlohmann::json& b) {
    const std::string x = value_text(a);
    const std::string y = value_text(b);
    return stamp(x) <= stamp(y) ? x : y;
}

bool scope(const nlohmann::json& evidence, const nlohmann::json& node, bool objective) {
    const nlohmann::json& quest = value_of(evidence, "quest_id");
    if (quest.is_null() || value_text(quest) != value_text(value_of(node, "quest_id"))) return false;
    const nlohmann::json& step = value_of(node, "step_id");
    if (!step.is_null() && (value_of(evidence, "step_id").is_null() || value_text(value_of(evidence, "step_id")) != value_text(step))) {
        return false;
    }
    const nlohmann::json& index = value_of(node, "objective_index");
    if (objective && !index.is_null() &&
        (value_of(evidence, "objective_index").is_null() || value_text(value_of(evidence, "objective_index")) != value_text(index))) {
        return false;
    }
    return true;
}

}  // namespace torvek2::evidence
