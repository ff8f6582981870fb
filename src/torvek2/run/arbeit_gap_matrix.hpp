#pragma once
// The requirement gap matrix: a document shipped with the engine's data that
// relates every objective of every catalog quest to its compiled node, that
// node's operator profile and the named gaps between the implementation and
// the engine's requirements. Its denominator is always the whole catalog.
// The program only reads it and, on request, narrows it to one quest; the
// view keeps every global member, so it still shows the whole denominator.
//
// Threads: pure functions over values; `load_gap_matrix` reads one file.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view GAP_MATRIX_FILE = "data/arbeit-gap-matrix.json";
inline constexpr std::string_view GAP_MATRIX_SCHEMA = "torvek.arbeit-gap-matrix.v1";
inline constexpr std::string_view MSG_QUEST_NOT_IN_DENOMINATOR = "quest ID absent from source denominator";

// The document under the engine root, parsed strictly and returned unchanged
// (members in the file's order); the file's or the parser's failure propagates.
nlohmann::ordered_json load_gap_matrix(const std::filesystem::path& root);

// The view of a copy of `matrix` for one quest: its objective rows, its
// common nodes, and the open gaps that name one of those objectives or a
// node of the quest ("q<id>/..."), plus `view`. std::invalid_argument
// MSG_QUEST_NOT_IN_DENOMINATOR when no objective row belongs to the quest.
// Members keep the matrix's order; `view` comes last.
nlohmann::ordered_json filter_quest(const nlohmann::ordered_json& matrix, std::int64_t quest_id);

}  // namespace torvek2
