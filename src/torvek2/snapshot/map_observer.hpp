// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// `MapObservationProvider`: the quest engine's one door to the game's map
// state. One read opens a fresh quest engine map memory session for an
// explicit process, checks that what it read still belongs to the expected
// character and game process, stamps it with the caller's session, and, when
// it can bind the map to the current physical client, computes the screen
// points of the map controls the movement planners press.
//
// Constructing a provider opens nothing, and a read opens the process only
// with an explicit `true` permission. The provider never writes memory,
// calls client code, changes process rights, scans the heap or sends input,
// and its result says so in counters that are always zero. Without current
// layout evidence it invents no pixel positions: the result then says why
// planners must wait.
//
// Threads: a provider is read by one thread; its session lives for one read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/map_memory.hpp"

namespace torvek2 {

inline constexpr std::string_view MAP_OBSERVATION_SOURCE = "version-pinned-current-root-map-memory";
inline constexpr std::string_view MSG_EXPLICIT_PID_AND_SESSION = "explicit_pid_and_session_required";
inline constexpr std::string_view MSG_PROCESS_READ_NOT_ENABLED = "process_read_not_explicitly_enabled";
inline constexpr std::string_view MSG_CANCELLED_BEFORE_OPEN = "cancelled_before_process_open";
inline constexpr std::string_view MSG_CANCELLED_AFTER_READ = "cancelled_after_read";
inline constexpr std::string_view MSG_MAP_CHANGED_OR_NOT_READY = "current_map_changed_or_not_ready:";
inline constexpr std::string_view MSG_MAP_READ_UNAVAILABLE = "map_read_unavailable:";
inline constexpr std::string_view MSG_MAP_LAYOUT_UNAVAILABLE = "current_map_layout_unavailable:";
inline constexpr std::string_view MSG_LAYOUT_UNAVAILABLE = "current_layout_unavailable:";
inline constexpr std::string_view MSG_CANVAS_LAYOUT_MISSING = "current_window_canvas_layout_missing";
inline constexpr std::string_view MSG_CONTROLS_CLIPPED = "prepared_map_controls_clipped";

// A layout or control check that refuses: its text is the reason.
class MapLayoutUnavailable : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

// One opened map session as the provider uses it.
class MapReadSession {
public:
    virtual ~MapReadSession() = default;
    // The map snapshot; `region_requests` null when there are none.
    virtual nlohmann::json read(bool include_map, const nlohmann::json& region_requests) = 0;
    // {reader_bytes_read, reader_failures} when the reader counts, else {}.
    virtual nlohmann::json reader_counters() = 0;
    // {game_assembly_sha256, metadata_sha256} of the session's plan.
    virtual nlohmann::json source_version() = 0;
    // The last read's markers as records, in the order of its snapshot's
    // `markers`; null when the session gives none.
    virtual const MapSection* section() const { return nullptr; }
    virtual void close() = 0;
};

using MapSessionFactory = std::function<std::unique_ptr<MapReadSession>(std::uint32_t pid, std::stop_token cancel,
                                                                        const mini_torvek::ReaderFactory& reader_factory)>;

// The quest engine's map memory session, opened on the process through
// `sources` (the real process interface unless given); `regions` reads the
// typed region targets of a read given region requests (none: such a read
// fails with MSG_REGION_READER_MISSING). A session opened without a reader
// factory reads through readers that share one set of class facts (see
// mini_torvek::ClassFacts) with every other session of this factory: the
// owner that keeps the factory learns a process's classes once, and each
// read still opens a fresh session that watches every value it uses.
MapSessionFactory engine_map_sessions(mini_torvek::ReadSources sources = {}, RegionTargetsReader regions = {});

// What one read asks for. Only a Boolean `true` permission lets it open the
// process.
struct MapReadRequest {
    nlohmann::json allow_process_read = false;
    nlohmann::json layout;  // the snapshot's HUD layout, or null
    bool include_map = true;
    nlohmann::json expected_character_id;
    nlohmann::json expected_process_started_at;
    nlohmann::json viewport;      // [client width, client height], or null
    nlohmann::json window_owner;  // {pid, hwnd, observed_at, source, certainty, process_started_at}, or null
    nlohmann::json region_requests;
};

class MapObservationProvider {
public:
    // std::invalid_argument MSG_EXPLICIT_PID_AND_SESSION for a pid that is
    // not a whole number above 0 or an empty session id. The map layout and
    // its controls are read by the movement rules below `data_root` (and
    // the engine's map sessions, unless given, below the same root).
    MapObservationProvider(std::filesystem::path data_root, const nlohmann::json& pid, std::string session_id, std::optional<std::stop_source> cancel = std::nullopt,
                           MapSessionFactory session_factory = {}, mini_torvek::ReaderFactory reader_factory = {},
                           base::Clock& clock = base::system_clock());

    // The map observation result; failures of the ordinary kinds become its
    // status, any other failure reaches the caller.
    nlohmann::json read(const MapReadRequest& request);

    std::stop_source& cancel() { return cancel_; }

private:
    std::filesystem::path data_root_;
    std::uint32_t pid_;
    std::string session_id_;
    std::stop_source cancel_;
    MapSessionFactory session_factory_;
    mini_torvek::ReaderFactory reader_factory_;
    base::Clock& clock_;
};

// The layout the map itself gives, bound to the window owner: raises
// MapLayoutUnavailable with the reason when it cannot. The layout rules are
// those below `data_root`.
nlohmann::json current_map_layout(const std::filesystem::path& data_root, const nlohmann::json& snapshot, std::uint32_t pid, const nlohmann::json& viewport,
                                  const nlohmann::json& window_owner, base::WallTime now);

// The map controls' centre points and rectangles in physical client pixels
// for a layout record, by the rules below `data_root`; raises
// MapLayoutUnavailable with the reason.
nlohmann::json prepared_map_controls(const std::filesystem::path& data_root, const nlohmann::json& layout, std::uint32_t pid, base::WallTime now);

}  // namespace torvek2
