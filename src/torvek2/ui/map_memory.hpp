#pragma once
// The quest engine's map memory session: the application's map session
// (one read-only process reader, pinned plans, validated fields, watched
// reads and the final stability check) with the engine's own differences:
// - its three reader rules come from data/arbeit-movement-map.json;
// - a refused array says only which class it was;
// - a missing long-press setting leaves the threshold not ready
//   (`hold_threshold_missing`) instead of assuming half a second;
// - a marker's detail also carries its event builder's moon gate, facility
//   and quest identity (or `quest_identity_missing`), its quest marker key
//   (`quest_marker_scope`) and the quest target of
//   its move button (`quest_autoplay`);
// - the detail panel's MMML window id is a nullable integer, and without a
//   value there is no panel;
// - every snapshot carries the character's auto-play state
//   (`current_autoplay` or `current_autoplay_missing`), one with the map
//   ready also the shared MMML layout (`current_map_layout` or
//   `current_map_layout_missing`), and it may carry typed region targets,
//   read by an injected reader when region requests are given.
// It never writes memory, calls client code, scans the heap or sends input;
// every snapshot says so with three zero counters.
//
// Threads: a session belongs to the thread that opened it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/map_section.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_MAP_ARRAY_REFUSED = "지도 배열의 타입/길이/간격 확인 실패: ";
inline constexpr std::string_view MSG_REGION_READER_MISSING = "typed_region_reader_unavailable";

class MapMemorySession;

// One typed region target row per request, in order, from the session, the
// snapshot so far and the active character context; the map snapshot keeps
// the rows as they are.
using RegionTargetsReader = std::function<std::vector<nlohmann::json>(MapMemorySession& session, const nlohmann::json& snapshot,
                                                                      const nlohmann::json& requests,
                                                                      const mini_torvek::CharacterContext& context)>;

class MapMemorySession : public mini_torvek::MapMemorySession {
public:
    // Opens the game process with the engine's reader rules; the reader is
    // closed again on any failure.
    MapMemorySession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                     mini_torvek::ReadSources sources = {}, RegionTargetsReader regions = {});
    // A session over `from`'s open reader and state, with an empty watch
    // list (the memory session's Share: `from` reads nothing while it lives).
    MapMemorySession(MapMemorySession& from, Share);
    // A view of `from` that also shares its watch list (the memory
    // session's Join): opens and closes nothing.
    MapMemorySession(MapMemorySession& from, Join);

    // The long-press duration in seconds; MapReadPending while the stage
    // constants are not there.
    double long_press_threshold();
    nlohmann::json marker(std::uint64_t pointer) override;
    void open_markers(const std::vector<std::uint64_t>& pointers) override;
    // The selected detail's panel layout record, or null.
    nlohmann::json panel_layout(std::uint64_t selected_detail);

    // The class of a declaration of another rule document, through its class
    // slots; resolved once per session like the validated field layouts.
    std::uint64_t declared_class(const nlohmann::json& row);
    // The presentation service singleton and its validated statics;
    // MapReadPending "current_presentation_service_not_ready" without one.
    std::pair<std::uint64_t, const mini_torvek::FieldOffsets&> presentation_singleton();
    // (name, namespace) of a runtime class record, read once per reader.
    const std::pair<std::string, std::string>& class_name(std::uint64_t klass);
    // Whether the runtime class record is the class `name` of namespace `ns`.
    bool class_is(std::uint64_t klass, std::string_view name, std::string_view ns) {
        const auto& [actual_name, actual_ns] = class_name(klass);
        return actual_name == name && actual_ns == ns;
    }

    // Quest data classes whose marker key layout this read has already
    // proven, with the key's field offset. The proof's bytes are watched
    // once per read, so the final check covers every marker that relies on
    // it; emptied when a read starts.
    std::map<std::uint64_t, std::int32_t>& proven_marker_keys() { return proven_marker_keys_; }
    // Offsets the declarations of an engine rule document were proven to
    // give on this client, by (the document's digest, what was proven): a
    // proof every marker needs is made once per session.
    using LayoutProofs = std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>, mini_torvek::TextPairOrder>;
    LayoutProofs& layout_proofs() { return layout_proofs_; }

    // The engine rule document at `relative` below the session's data root (see
    // root_document, whose `check` it passes on), looked up once per read
    // however many markers use it; outside a read, looked up on each call.
    const RootDocument& rule_document(std::string_view relative,
                                      const std::function<void(const std::string& digest)>& check = {});

    // The controlled character's context chain as it stands now.
    mini_torvek::CharacterContext current_context();

    // Reads from now on read ahead by `plans` and keep their own ranges
    // there (null: each reads field by field). The final proof of a read
    // always reads the process itself.
    void plan_reads(std::shared_ptr<mini_torvek::ReadPlans> plans) { plans_ = std::move(plans); }

    nlohmann::json read(bool include_map = true) override;
    // With region requests (null: none), the snapshot also carries
    // `typed_region_targets`.
    nlohmann::json read(bool include_map, const nlohmann::json& region_requests);
    // The snapshot's markers as records, as the last read wrote them (its
    // `markers`, in order); empty before a read and after one without them.
    const MapSection& section() const { return section_; }

protected:
    std::string array_refusal(const std::string& ns, const std::string& name, std::uint64_t length,
                              std::uint32_t element_size, const std::optional<std::string>& expected,
                              std::optional<std::uint32_t> stride, std::optional<std::uint64_t> limit) const override;
    std::optional<std::uint64_t> default_array_limit() const override { return 20000; }
    std::optional<std::int32_t> panel_window_id(std::uint64_t handle,
                                                const mini_torvek::FieldOffsets& handle_fields) override;
    double long_press_missing(const char* reason) override;
    void add_hold_threshold(nlohmann::json& snapshot) override;
    void extend_character(nlohmann::json& snapshot, const mini_torvek::CharacterContext& context) override;
    void finish_snapshot(nlohmann::json& snapshot, const mini_torvek::CharacterContext& context) override;

private:
    // Opens the object windows of one marker: the marker, its detail, the
    // detail's base data, event builder and move event, each validated
    // against its declaration first.
    void open_marker_windows(std::uint64_t pointer);
    // The windows of the objects, each of the declared class `name`, in two
    // batched reads (class words, then windows); the validated fields of
    // each, null where the object does not fit (it is left to the marker's
    // own reads) or the pointer is null.
    std::vector<const mini_torvek::FieldOffsets*> declared_windows(const std::vector<std::uint64_t>& pointers, const char* name);
    // The window of an object of the declared class `name`, with its
    // validated fields (null for a null pointer).
    const mini_torvek::FieldOffsets* declared_window(std::uint64_t pointer, const char* name);
    // What the Share and Join forms take from `from` beside the map
    // session's part.
    void take_state(const MapMemorySession& from);
    // The marker's record with the engine's members.
    MapMarkerRecord marker_record(std::uint64_t pointer);

    // The fields the marker record adds reads, by declaration, looked up
    // once per layout.
    struct ExtensionSlots {
        enum BaseField : std::size_t { MOVE_EVENT, EVENT_BUILDER };
        mini_torvek::FieldSlots<2> base{{"<MoveButtonEvent>k__BackingField", "locationDetailEventBuilder"}};
        mini_torvek::FieldSlots<4> sheets{{"npcSheetId", "dungeonEntranceSheetId", "moonGateSheetId", "facilityType"}};
        const nlohmann::json* base_row = nullptr;
        const nlohmann::json* builder_row = nullptr;
        const nlohmann::json* detail_row = nullptr;
    };
    ExtensionSlots extension_slots_;
    RegionTargetsReader regions_;
    std::shared_ptr<mini_torvek::ReadPlans> plans_;
    mini_torvek::ReadAhead ahead_;  // the batch of the read under way
    std::map<std::string, const nlohmann::json*, std::less<>> window_rows_;  // declarations by name
    bool reading_ = false;  // inside read(): object windows are only opened then
    std::vector<std::uint64_t> opened_markers_;  // sorted; markers open_markers opened whole, for the length of one read
    std::map<std::pair<std::string, std::string>, std::uint64_t> declared_classes_;  // by (name, namespace)
    const nlohmann::json* region_requests_ = nullptr;  // set for the length of one read
    std::map<std::uint64_t, std::int32_t> proven_marker_keys_;  // for the length of one read
    LayoutProofs layout_proofs_;
    std::map<std::string, RootDocument, std::less<>> rule_documents_;  // for the length of one read
    RootDocument rule_document_;                                       // the last one looked up outside a read
    MapSection section_;                                               // the last read's markers
    std::size_t listed_left_ = 0;  // listed markers the read has still to record
};

}  // namespace torvek2
