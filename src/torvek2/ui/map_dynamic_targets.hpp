#pragma once
// The quest marker key of a map marker's quest detail (quest instance, step
// and objective), read from the detail's inline ValueTuple<QuestInstanceId,
// int, int> after its generic type, closed class and offsets are proven
// against data/arbeit-dynamic-map-targets.json. The document's digest is
// carried by the build; a changed document is refused. The key names a
// presentation marker, not a spawned world target.
//
// Refusals are mini_torvek::MemoryValueError with English reasons; the
// session stores them as the part's missing text. Threads: the document is
// loaded once per engine root under a lock (a failed check is repeated on
// the next use); readers run on the session's thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2 {

class MapMemorySession;

namespace map_dynamic_targets {

inline constexpr std::string_view SOURCE = "current_LocationDetailQuestData_QuestMapMarkerKey";
inline constexpr std::string_view SOURCE_REF = "data/arbeit-dynamic-map-targets.json";
inline constexpr std::string_view MSG_SOURCE_CHANGED = "Dynamic quest marker source changed";
inline constexpr std::string_view MSG_NO_QUEST_DETAIL = "current marker has no quest detail";

// The dynamic-target document below `data_root` and the SHA-256 of its
// bytes; MemoryValueError MSG_SOURCE_CHANGED when the bytes are not the ones
// the program was built with.
using Rules = RootDocument;
Rules rules(const std::filesystem::path& data_root);

// A marker detail's quest marker scope (`quest_marker_scope`): the verified
// key, or unavailable with why.
struct MarkerScope {
    std::optional<std::string> missing;  // unavailable: why
    std::int64_t quest_instance_id = 0;
    std::int64_t step_index = 0;
    std::int64_t objective_index = 0;
    std::string source_hash;  // of the dynamic-target document
};
void to_json(nlohmann::json& out, const MarkerScope& scope);

// The quest marker scope of a detail whose declared fields are
// `detail_fields`: unavailable (MSG_NO_QUEST_DETAIL) without quest data, else
// the verified key. `builder_instance`: the builder's quest instance, if read.
MarkerScope read_quest_marker_scope(MapMemorySession& session, std::uint64_t detail,
                                    const mini_torvek::FieldOffsets& detail_fields,
                                    std::optional<std::int64_t> builder_instance);

}  // namespace map_dynamic_targets

// True when the marker's detail carries a verified quest marker scope of the
// current document below `data_root` whose instance, step and objective are
// the integers of the expectation ({instance_id, step_index, objective_index}).
bool current_objective_marker_matches(const std::filesystem::path& data_root, const nlohmann::json& marker, const nlohmann::json& expectation);

}  // namespace torvek2
