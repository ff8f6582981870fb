// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Task groups of the history's task view, shared by the scan path and the
// query index so that both give the same group records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Shared only by the scan path and the query index, which both need the
// whole JSON type; the group record holds rows by value.
#include <nlohmann/json.hpp>

#include "mini_torvek/store/log_labels.hpp"

namespace mini_torvek {

inline constexpr std::string_view NO_JOB_LABEL = "작업 미지정";

bool ending_event(const LogRow& row);
// The row's run id when it is a non-empty string.
std::optional<std::string> run_id_of(const LogRow& row);
// First 24 hex digits of the SHA-256 of the row identity.
std::string group_digest(const LogRow& row);

// What a group record is made from; rows carry their labels.
struct GroupPieces {
    std::string id;
    std::optional<std::string> run_id;
    LogRow first;
    LogRow last;
    std::vector<LogRow> starts_latest_first;  // "job_start" rows, latest first (may stop at the first labelled one)
    std::optional<LogRow> ending;             // latest ending row
    std::optional<long long> completed;
    std::optional<long long> acquired;
    long long count = 0;
};

LogRow task_group_record(const GroupPieces& pieces);

}  // namespace mini_torvek
