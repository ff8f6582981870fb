#pragma once
// The map's guarded, read-only session over the running game client: the
// memory session (memory_session.hpp) with the map plans and the map
// snapshot, and the elevated broker's counterpart behind MapSnapshotSession.
//
// Threads: a session belongs to the thread that opened it and holds no lock;
// its stop token is asked before every process read.
//
// Shares its name with torvek2/ui/map_memory, the quest engine's session
// derived from this one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/memory_session.hpp"

namespace mini_torvek {

// No map reading rules for this client's build (MSG_NO_MAP_RULES): the one
// refusal after which an advisory session may read instead.
class MapRulesMissing : public MemoryRuntimeError {
public:
    using MemoryRuntimeError::MemoryRuntimeError;
};

inline constexpr const char* MAP_LAYOUT_FILE = "map-memory-layout.json";
inline constexpr const char* MAP_KEY_LAYOUT_FILE = "map-key-layout.json";
inline constexpr std::string_view MSG_NO_MAP_RULES = "현재 클라이언트 버전의 지도 읽기 규칙이 없습니다.";
inline constexpr std::string_view MSG_MAP_RULE_FILES_DIFFER = "현재 지도 읽기 규칙 파일 구성이 서로 다릅니다.";
inline constexpr std::string_view MAP_VERSION_NOTICE = "게임 버전 변경 안내 · 현재 구조·지도 식별 검증을 유지하고 계속 운용";

// The event builder's fields of a marker's location detail.
struct MapMarkerBuilderFields {
    std::pair<float, float> world_position;
    std::uint32_t target_channel = 0;
    std::uint32_t npc_id = 0;
    std::uint32_t dungeon_id = 0;
    std::optional<std::string> battlefield_id;
};

// A marker's location detail as read.
struct MapMarkerDetailFields {
    std::uint64_t pointer = 0;
    std::uint64_t base_pointer = 0;
    bool auto_move_enabled = false;
    bool move_enabled = false;
    std::int32_t distance = 0;
    std::int32_t location_type = 0;
    std::optional<std::string> title;
    std::optional<std::string> marker_id;
    std::optional<std::string> label;
    // The move button event's class (name, namespace), when there is one.
    std::optional<std::pair<std::string, std::string>> event_type;
    bool move_event_approved = false;
    std::vector<std::uint32_t> move_sheet_ids;
    std::optional<MapMarkerBuilderFields> builder;
};

// One marker of the map snapshot as read, before it is written as its
// record (marker_json): the marker's own fields and, when it has a location
// detail, the detail's and its event builder's.
struct MapMarkerFields {
    using Builder = MapMarkerBuilderFields;
    using Detail = MapMarkerDetailFields;
    std::uint64_t key = 0;  // the marker object
    std::pair<float, float> map_position;
    std::pair<float, float> canvas_position;
    bool selected = false;
    float ratio_min = 0;
    float ratio_max = 0;
    std::optional<Detail> detail;
};

// The marker's record as the map snapshot holds it (a marker given up is
// moved into it).
nlohmann::json marker_json(MapMarkerFields marker);

// Anything that gives map snapshots: the in-process session or the
// elevated broker's session.
class MapSnapshotSession {
public:
    virtual ~MapSnapshotSession() = default;
    virtual nlohmann::json read(bool include_map = true) = 0;
};

// The three reader rule documents by their file names (MAP_LAYOUT_FILE,
// CHARACTER_LAYOUT_FILE, MAP_KEY_LAYOUT_FILE). A session keeps what it is
// given and never changes it, so a source may hand every session the same
// document.
using MapRuleSource = std::function<std::shared_ptr<const nlohmann::json>(const std::string& file_name)>;

class MapMemorySession : public MemorySession, public MapSnapshotSession {
public:
    // Opens the game process and checks the plans (from the resource folder's
    // ui-rules) against the client; the reader is closed again on any failure.
    MapMemorySession(std::uint32_t pid, std::stop_token stop = {}, ReaderFactory factory = {}, ReadSources sources = {});
    // The same session for a client whose build differs from the layouts'
    // pins: the three layouts must still pin the same digests
    // (MSG_MAP_RULE_FILES_DIFFER), the live digests are kept, and every read
    // adds them as `source_version` with `version_notice`. Every class, field,
    // guard and owner check of the read stays.
    struct Advisory {};
    MapMemorySession(Advisory, std::uint32_t pid, std::stop_token stop = {}, ReaderFactory factory = {},
                     ReadSources sources = {});
    ~MapMemorySession() override;

    // Components of the singular entity by plan name (0 when absent).
    std::map<std::string, std::uint64_t> root_components(const CharacterContext& context);
    // A region key stored inline at `address` (declaration WorldDataKey or GeoDataKey).
    std::optional<std::string> map_key(std::uint64_t address, const std::string& name);
    // The map snapshot.
    nlohmann::json read(bool include_map = true) override;

protected:
    // The same session over plans from another rule source.
    MapMemorySession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources,
                     const MapRuleSource& rules);
    // A session over `from`'s reader and state (MemorySession's Share).
    MapMemorySession(MapMemorySession& from, Share);
    // A view of `from` on its watch list too (MemorySession's Join).
    MapMemorySession(MapMemorySession& from, Join);

    // The steps a derived session words or extends differently; read() calls
    // them, and every byte they rely on goes through watch().
    virtual nlohmann::json marker(std::uint64_t pointer);
    // The fields marker() writes, read with the same watches.
    MapMarkerFields marker_fields(std::uint64_t pointer);
    // Called with the listed markers before each is read by marker(); a
    // session may open their objects' windows here in batches.
    virtual void open_markers(const std::vector<std::uint64_t>& pointers) { (void)pointers; }
    virtual nlohmann::json panel(std::uint64_t detail);
    // The panel's MMML window id at `handle`; absent: no panel.
    virtual std::optional<std::int32_t> panel_window_id(std::uint64_t handle, const FieldOffsets& handle_fields);
    virtual double hold_threshold();
    // What the threshold is when the stage constants are not there (yet):
    // `reason` names the missing object.
    virtual double long_press_missing(const char* reason);
    // Adds the threshold (or why there is none) to a snapshot with markers.
    virtual void add_hold_threshold(nlohmann::json& snapshot);
    // Adds to the snapshot after its character fields, and after its map
    // fields; both run before the final stability check.
    virtual void extend_character(nlohmann::json& snapshot, const CharacterContext& context);
    virtual void finish_snapshot(nlohmann::json& snapshot, const CharacterContext& context);

    std::shared_ptr<const nlohmann::json> character_plan_;  // both set once when opened, then shared like plan_
    std::shared_ptr<const nlohmann::json> key_plan_;
    std::uint64_t identity_class_ = 0;
    ClassLayout identity_shape_;
    // The detail and base data objects of the record marker() built last
    // (zero where it has no detail), for a derived session extending it.
    struct MarkerObjects {
        std::uint64_t detail = 0;
        std::uint64_t base_data = 0;
    };
    MarkerObjects last_marker_;

private:
    // The construction both forms share; the reader is closed on any failure.
    void open(const MapRuleSource& rules, bool advisory);
    // What the Share and Join forms take from `from` beside the memory
    // session's part.
    void take_state(const MapMemorySession& from);

    // The live digests of an advisory session (null otherwise).
    std::unique_ptr<nlohmann::json> source_version_;
    // The marker classes' field offsets and declarations, made on the first marker.
    struct MarkerSlots;
    std::unique_ptr<MarkerSlots> marker_slots_;
};

// Opens a session, reads once and closes it.
class MapMemoryReader {
public:
    explicit MapMemoryReader(ReaderFactory factory = {}, ReadSources sources = {})
        : factory_(std::move(factory)), sources_(std::move(sources)) {}
    nlohmann::json read(std::uint32_t pid, std::stop_token stop = {}, bool include_map = true) const;

private:
    ReaderFactory factory_;
    ReadSources sources_;
};

}  // namespace mini_torvek
