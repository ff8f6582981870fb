#pragma once
// Readable job labels, task-condition summaries and recorded task counters of
// display-log rows. Derived from the row alone (its job, its detail and its
// progress), never from current settings, so old rows keep describing the
// task as it was run.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

using LogRow = nlohmann::ordered_json;

inline constexpr std::string_view LABEL_SEPARATOR = " · ";
inline constexpr std::string_view NO_CONDITIONS = "작업 조건 미기록";

// Rows are copied and printed recursively, so a text nested deeper than this
// counts as one that does not parse (a hand-edited log line must not crash a
// query).
inline constexpr int ROW_MAX_DEPTH = 512;
// True when the JSON text opens more than `limit` arrays or objects inside one another.
bool json_nested_deeper_than(std::string_view text, int limit);

struct TaskMetrics {
    std::optional<long long> completed_count;
    std::optional<long long> acquired_count;
};

// The label of a job kind, or the kind itself.
std::string job_name(const std::string& kind);
// The Korean name of a dungeon kind ("abyss" → "어비스"); nothing for another kind.
std::optional<std::string_view> dungeon_name(std::string_view kind);

std::string log_job_label(const LogRow& row);
// The row's `detail` as an object (parsed when it is JSON text); else empty.
LogRow task_payload(const LogRow& row);
std::string log_task_conditions(const LogRow& row);
TaskMetrics log_task_metrics(const LogRow& row);

// "1,200", "-9,223,372,036,854,775,808"
std::string thousands(long long value);
std::string thousands(unsigned long long value);

}  // namespace mini_torvek
