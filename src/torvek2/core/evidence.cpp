#include "torvek2/core/evidence.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/core/records.hpp"

namespace torvek2::evidence {
namespace {

// A text member read in place (freshness is checked on every record of every tick).
std::optional<std::string_view> evidence_text(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

}  // namespace

base::WallTime stamp(std::string_view text) {
    if (const auto at = parse_zoned_time(text)) return *at;
    if (base::parse_iso_time(text)) throw std::invalid_argument(std::string(TIMEZONE_REQUIRED));
    throw std::invalid_argument("invalid_timestamp");
}

bool within_window(base::WallTime now, base::WallTime observed) {
    const auto age = now - observed;
    return age >= -std::chrono::duration_cast<base::WallTime::duration>(MAX_AHEAD) &&
           age <= std::chrono::duration_cast<base::WallTime::duration>(MAX_AGE);
}

bool fresh(const nlohmann::json& record, const nlohmann::json& snapshot, base::Clock& clock) {
    if (!record.is_object()) return false;
    if (const auto it = record.find("fresh"); it != record.end() && it->is_boolean() && !it->get<bool>()) return false;
    if (const auto certainty = evidence_text(record, "certainty")) {
        if (*certainty == "unknown" || *certainty == "uncertain" || *certainty == "conflicting") return false;
    }
    const bool has_source = record.contains("source");
    const auto source = evidence_text(record, has_source ? "source" : "observation_source");
    if (!source || source->empty()) return false;
    try {
        const auto observed_text = evidence_text(record, record.contains("observed_at") ? "observed_at" : "captured_at");
        if (!observed_text) return false;
        const base::WallTime observed = stamp(*observed_text);
        base::WallTime now = clock.utc_now();
        if (snapshot.is_object() && snapshot.contains("now")) {
            const auto now_text = evidence_text(snapshot, "now");
            if (!now_text) return false;
            now = stamp(*now_text);
        }
        if (!within_window(now, observed)) return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (!snapshot.is_object() || !has_text(snapshot, "session_id") || !has_text(snapshot, "character_id")) {
        return false;
    }
    return value_of(record, "session_id") == value_of(snapshot, "session_id") && value_of(record, "character_id") == value_of(snapshot, "character_id");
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
