#include "torvek2/records/quest_read.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

bool text_member(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string();
}

bool valid_objective(const json& objective) {
    if (!objective.is_object() || !text_member(objective, "Description")) return false;
    const auto done = objective.find("IsCompleted");
    if (done == objective.end() || !done->is_boolean()) return false;
    return integer_field(objective, "Count").has_value() && integer_field(objective, "Goal").has_value();
}

}  // namespace

json normalize_quest_read(const json& envelope) noexcept {
    try {
        const auto field = [&](const char* key) {
            return envelope.is_object() && envelope.contains(key) ? envelope[key] : json();
        };
        json out = {{"source", field("source")},
                    {"observed_at", field("observed_at")},
                    {"scope", "current_HUD_quests_only"},
                    {"uncertainty", json::array()},
                    {"quests", json::array()}};
        if (!envelope.is_object() || !flag_is_true(envelope, "ok")) {
            const json error = field("error");
            out["uncertainty"].push_back(error.is_string() && !error.get_ref<const std::string&>().empty() ? error
                                                                                                          : json("read_failed"));
            return out;
        }
        json rows = field("body");
        if (rows.is_object()) rows = rows.contains("quests") ? rows["quests"] : json();
        if (!rows.is_array()) {
            out["uncertainty"].push_back("unknown_quest_response_schema");
            return out;
        }
        for (const json& row : rows) {
            if (!row.is_object() || !text_member(row, "QuestTitle") || !text_member(row, "Source") ||
                !row.contains("Objectives") || !row["Objectives"].is_array()) {
                out["uncertainty"].push_back("invalid_quest_row");
                continue;
            }
            bool valid = true;
            for (const json& objective : row["Objectives"]) valid = valid && valid_objective(objective);
            if (!valid) {
                out["uncertainty"].push_back("invalid_objective_row");
                continue;
            }
            out["quests"].push_back(row);
        }
        return out;
    } catch (...) {
        // Building the answer itself failed (out of memory): still an answer.
        return json{{"scope", "current_HUD_quests_only"}, {"uncertainty", {"quest_read_normalisation_failed"}},
                    {"quests", json::array()}};
    }
}

}  // namespace torvek2
